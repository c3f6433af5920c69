#pragma once

// The client side of the SSH transport layer as a sans-I/O state machine: it takes the bytes
// the server sent and the payloads the session wants to send, and gives back bytes to write
// and events. It never touches a socket, a timer or a clock.
//
// Call order (the driver's contract):
//   1. construct, then start(): the identification line and KEXINIT are queued at once;
//   2. whenever bytes arrive: receive(bytes) (or read them straight into receiveSpace(n) and
//      call received(count)); when the socket ends: peerClosed();
//      to send a session message: send(payload); on the keep-alive tick: sendKeepAlive();
//      when a CheckHostKey event was given: answerHostKeyCheck(accepted), possibly later;
//      to end the connection: close();
//   3. after every call above: write takeOutgoing() (or outgoing(), then outgoingWritten())
//      to the socket in one write, then drain pollEvent() until it gives nothing.
// Nothing but send() throws: every failure ends the connection and becomes an Ended event
// with the failure; after Ended nothing else is ever given.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bytes.h"
#include "error.h"

namespace sshclock::ssh {

struct LogSinks {
    std::function<void(const std::string&)> debug; // gets the line without "debug: "
    std::function<void(const std::string&)> trace; // gets the line without "trace: "
};

struct TransportEvent {
    enum class Type {
        Ready,        // first key exchange done on our side (host key accepted, NEWKEYS sent)
        Message,      // a payload for the session layer (every number but 20-49), never one
                      // that arrived before the server's first NEWKEYS; one that arrived
                      // inside a later exchange comes after the server's NEWKEYS
        CheckHostKey, // the first exchange's host key (payload = K_S blob) awaits a verdict
        Ended,        // the connection is over; error is set when a failure ended it
    };
    Type type;
    Bytes payload;
    std::optional<Error> error;
    // Message events when Options::borrowMessages is set: the payload as a view into the
    // transport's receive buffer (payload stays empty). It stays valid until the next
    // receive()/receiveSpace() call, so every event must be handled before reading again.
    ByteView borrowed = {};

    ByteView message() const { return payload.empty() ? borrowed : ByteView(payload); }
};

class Transport {
public:
    struct Options {
        std::string peer; // "host:port" as it appears in trace lines
        LogSinks log;
        // Hand Message payloads over as views (TransportEvent::borrowed) instead of copies.
        bool borrowMessages = false;
    };

    explicit Transport(Options options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    void start();
    void receive(ByteView data);
    // Room for up to `n` more received bytes at the end of the receive buffer, for reading the
    // socket straight into it; then received(count) with the number of bytes written there.
    // Together they do what receive() does, without the copy.
    std::span<std::uint8_t> receiveSpace(std::size_t n);
    void received(std::size_t count);
    void peerClosed();
    // Queues one session payload (framed, or held back during a key exchange). Throws
    // ConnectionStateError("Transport is closed") once the connection has ended.
    void send(ByteView payload);
    void sendKeepAlive();
    void answerHostKeyCheck(bool accepted);
    // Ends the connection at once without a failure (no DISCONNECT is sent).
    void close();
    // Ends the connection with a failure that the driver found (socket error, timeout).
    void fail(const Error& error);

    bool ended() const;
    Bytes takeOutgoing();
    // The bytes queued for the socket, without moving them out; outgoingWritten() drops them
    // and keeps the buffer for the next ones.
    ByteView outgoing() const;
    void outgoingWritten();
    std::optional<TransportEvent> pollEvent();

    // Negotiated names of the current key set, for logs and tests; empty before the first.
    struct Negotiated {
        std::string kex, hostKey, cipherClientToServer, cipherServerToClient, macClientToServer,
            macServerToClient;
    };
    const Negotiated& negotiated() const;
    std::uint32_t keepAlivesPending() const;
    // The first exchange hash (RFC 4253 section 7.2), which publickey signatures cover; empty
    // before the first exchange ends.
    ByteView sessionId() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace sshclock::ssh
