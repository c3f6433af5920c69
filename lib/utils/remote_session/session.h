#pragma once

// The session layer of one runRemoteCommand call, as a sans-I/O state machine at the message
// level: it takes the payloads the transport delivered and a few signals from the driver, and
// gives back payloads to send and things for the driver to do. It owns no socket, no timer
// and no clock.
//
// What it does, in order: asks for "ssh-userauth" once the transport is ready; logs in as
// userauth.h describes (by default the password, asking the source at most once, then "none");
// opens one "session" channel (local number 0); sends one exec request; once it is accepted, writes
// the standard input it was given (if any) within the server's window and packet size, then EOF;
// collects stdout and stderr (ext type 1) in arrival order (or hands them to an output sink),
// keeping the server's window full; keeps the exit status / signal; and closes the channel without
// ever sending DISCONNECT.
//
// Call order (the driver's contract):
//   1. construct; feed transportReady() when the transport raises Ready;
//   2. feed messageReceived(payload) for each Message event, in order;
//      answer an AskPassword event with passwordAnswered() or passwordFailed() (later is
//      fine: nothing else needs to be fed meanwhile);
//      when the transport ends, feed transportEnded(error-or-nothing);
//      when a send of a SendMessage payload throws, feed sendFailed(error);
//      when the wait that phase() bounds runs out, feed timedOut();
//      when the linger started by StartLinger runs out, feed lingerExpired();
//   3. after every call above, drain pollEvent() until it gives nothing, acting on each event
//      in order (SendMessage -> transport.send; CloseTransport -> transport.close; ...).
// After Finished, every input is ignored and no other event follows. Nothing here throws:
// every failure ends in the close step and a Finished event that carries it.
//
// Choices where the protocol leaves room:
//   - A message that cannot be decoded (short, or trailing bytes where the layout is fixed)
//     ends the call: before authentication as AuthenticationAbortedError, afterwards as the
//     ProtocolError itself. An "exit-status" request without its value is such a message.
//   - A server WINDOW_ADJUST that would carry its window past 2^32-1 saturates it at
//     2^32-1 with a debug line (more than that could never be sent anyway).
//   - Standard input goes in pieces of at most min(server window, server maximum packet,
//     profile::kMaxPacket) bytes; when the window is used up it waits for WINDOW_ADJUST. It is
//     only sent after the exec request's CHANNEL_SUCCESS, and not after the channel's close.
//   - The connection ending while the channel open or the exec request is unanswered fails
//     with ConnectionStateError naming the step; a send that fails then fails with the send's
//     own ConnectionStateError("Transport is closed").
//   - A call ends in success only when the server said how the command ended, or closed the
//     connection cleanly: a transport failure (MAC, framing, protocol violation, socket error)
//     after authentication fails the call with that failure itself, whatever was received
//     before it. A send that fails while the command runs waits for the transport's end,
//     which says why.
//   - Without an output sink only the first profile::kMaxCollectedOutput bytes are kept;
//     outputBytes counts them all.
//   - timedOut() before authentication fails with AuthenticationAbortedError (cause in the
//     debug log), afterwards with TimeoutError naming the step.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bytes.h"
#include "error.h"
#include "transport.h"
#include "userauth.h"

namespace sshclock::ssh {

// How the command ended, as far as the server said.
enum class CommandEnd {
    ExitStatus,     // the server sent "exit-status" (and no "exit-signal")
    ExitSignal,     // the server sent "exit-signal"
    ChannelEnd,     // the server sent CLOSE on the channel, without either of them
    EofOnly,        // the server sent EOF, then the connection ended or the linger ran out,
                    // without CLOSE or either of the above (a stream cut after the EOF)
    ConnectionLost, // the connection closed (TCP closed, DISCONNECT) before any of them
};

const char* commandEndName(CommandEnd end);

struct SessionResult {
    // stdout and stderr (extended data type 1) in arrival order, the first
    // profile::kMaxCollectedOutput bytes of them; empty with a sink.
    Bytes output;
    std::uint64_t outputBytes = 0; // how many output bytes arrived (collected, handed on or not)
    std::optional<std::uint32_t> exitStatus;
    std::optional<std::string> exitSignal; // the signal name, without "SIG"
    CommandEnd end = CommandEnd::ConnectionLost;
};

struct SessionEvent {
    enum class Type {
        SendMessage,    // payload: one message to hand to the transport
        AskPassword,    // ask the password source, then call passwordAnswered/passwordFailed
        Sign,           // sign payload with key `key` (Options::keys) and `algorithm`, then
                        // call signatureAnswered (or passwordFailed when the signer threw)
        StartKeepAlive, // authentication succeeded: start the keep-alive timer
        StartLinger,    // the server sent EOF: keep reading for a short while (exit status,
                        // CLOSE), then call lingerExpired() unless the session finished first
        CloseTransport, // close the transport now (the close step is over)
        Finished,       // the call is over: see Session::result() / Session::failure()
    };
    Type type;
    SecretBytes payload; // SendMessage only; may hold the password, so it is wiped when freed
    std::optional<Error> error; // Finished with a failure: the failure (its text form)
    std::size_t key = 0;        // Sign only
    std::string algorithm = {}; // Sign only
};

class Session {
public:
    // Which wait the driver is in, so that it picks the bound for it.
    enum class Phase {
        Handshaking,             // transport not ready yet               (handshake bound)
        AwaitingServiceAccept,   // service request sent                  (handshake bound)
        AwaitingPassword,        // AskPassword given, no answer yet      (the source's own time)
        AuthPassword,            // password request sent                 (handshake bound)
        AuthNone,                // "none" request sent                   (handshake bound)
        AuthPublicKey,           // publickey request sent                (handshake bound)
        AwaitingSignature,       // Sign given, no answer yet             (the signer's own time)
        AuthKeyboardInteractive, // keyboard-interactive request sent   (handshake bound)
        OpeningChannel,          // channel open sent                     (channelReply bound)
        RequestingCommand,       // exec sent                             (channelReply bound)
        Running,                 // command runs                          (commandIdle bound)
        Lingering,               // server EOF seen, waiting for CLOSE    (linger bound)
        Finished,
    };

    struct Options {
        std::string username;
        std::string command;
        std::string peer; // "host:port" as it appears in trace lines
        LogSinks log;
        // When set, stdout and stderr data go here in arrival order, as they arrive, and are
        // not collected in SessionResult::output. The view is valid during the call only.
        // A sshclock::Error thrown here ends the call with that error (close step first).
        std::function<void(ByteView)> output = {};
        // When set, written to the command's standard input once the exec request is
        // accepted, followed by CHANNEL_EOF (an empty value: EOF alone). It may be a password:
        // wiped when freed, and log lines show its length only. Unset: no data is sent and
        // EOF only comes with the close.
        std::optional<SecretBytes> standardInput = std::nullopt;
        // Keeps the standard input open after standardInput went out: more comes through
        // writeInput(), and the EOF only with endInput() (or the close).
        bool keepInputOpen = false;
        // Keys to log in with (see userauth.h): with keyMode set, "none", publickey with these,
        // then keyboard-interactive and password; without it the password and "none" alone.
        std::vector<AuthKey> keys = {};
        bool keyMode = false;
        int maxAuthTries = 6;
    };

    explicit Session(Options options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // More keys for the login (after Options::keys), before transportReady().
    void setKeys(std::vector<AuthKey> keys);
    // sessionId: the first exchange hash, which publickey signatures cover.
    void transportReady(ByteView sessionId = {});
    void messageReceived(ByteView payload);
    // The password source's answer: no value skips the password method.
    void passwordAnswered(std::optional<SecretBytes> password);
    // The signature for the last Sign event (an SSH signature blob), or none with the reason
    // the key could not sign: the next key is tried.
    void signatureAnswered(std::optional<Bytes> signature, const std::string& whyNot);
    // The password source (or the signer) threw: the call ends before authentication.
    void passwordFailed(const std::string& cause);
    void transportEnded(const std::optional<Error>& error);
    void sendFailed(const Error& error);
    void timedOut();
    // The command's overall bound (profile::Timeouts::commandTotal) ran out while it ran:
    // fails with TimeoutError("The command did not end within N ms") (a lingering session
    // completes, as for timedOut()).
    void commandBoundReached(std::chrono::milliseconds bound);
    void lingerExpired();
    // With Options::keepInputOpen: more standard input, sent after what is queued (within the
    // server's window) once the exec request is accepted; endInput() sends the EOF after it.
    // False, and nothing queued, once the input was ended or the call is over.
    bool writeInput(ByteView data);
    void endInput();

    std::optional<SessionEvent> pollEvent();

    Phase phase() const;
    bool finished() const;
    bool authenticated() const;
    // Valid once finished without a failure.
    const SessionResult& result() const;
    // The failure that ended the call (its own dynamic type, for rethrowing), or null.
    std::exception_ptr failure() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

const char* phaseName(Session::Phase phase);

} // namespace sshclock::ssh
