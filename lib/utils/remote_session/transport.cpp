// The client transport state machine.
//
// Who logs what (so that nothing is doubled and no password can reach a log line):
//   - The transport traces ("-> " / "<- ") only what it builds or consumes itself: the two
//     identification lines, KEXINIT, NEWKEYS, the key-exchange messages 30-49, and the
//     keep-alive GLOBAL_REQUEST with the REQUEST_SUCCESS/FAILURE replies it consumes.
//   - Every payload that passes through send() or is delivered as a Message event belongs to
//     the session layer, which traces it itself with its own summary (user-auth requests
//     summarised without the password). The transport never decodes or prints those
//     payloads: its debug line for a received packet names only the message number and length.
//
// Choices where the protocol leaves room, and fixes to what a literal reading would do:
//   - An identification line split across reads waits for more bytes, up to the 10240-byte
//     limit, which counts every byte before the identification's line end (dropped greeting
//     lines included).
//   - A line ends at its first LF; a CR right before it is dropped. (Looking for the first
//     CR LF anywhere in the buffer first would glue a bare-LF identification to binary packet
//     bytes that happen to hold CR LF.)
//   - "SSH-1.99-" is taken as a 2.0 server (RFC 4253 section 5.1).
//   - A KEXINIT with first_kex_packet_follows set whose guess is wrong: the next key-exchange
//     packet is dropped (RFC 4253 section 7.1).
//   - A key-exchange message out of place, a second KEXINIT within one exchange, a NEWKEYS
//     before the exchange's reply, and an empty packet end the connection with ProtocolError.
//   - Until the server's first NEWKEYS only messages 1-4 and 20-49 are accepted, and they are
//     handled here (IGNORE, DEBUG and UNIMPLEMENTED logged, DISCONNECT ends the connection);
//     any other number ends the connection with ProtocolError. In a later exchange the
//     server's messages between its KEXINIT and its NEWKEYS are held and handed on after that
//     NEWKEYS, and so are those after the server's first NEWKEYS until the known-host check
//     accepted the key (they come after Ready); a later exchange must present the first
//     exchange's host key blob.
//   - A failure keeps what was queued before it (bytes and events), so that feeding a buffer
//     whole or in pieces gives the same result; the failure itself answers nothing to the
//     server except the "Protocol mismatch" line.

#include "transport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "algorithms.h"
#include "crypto.h"
#include "hostkey.h"
#include "kex.h"
#include "packet.h"
#include "profile.h"
#include "ssh_errors.h"
#include "wire.h"

namespace sshclock::ssh {

namespace {

constexpr std::uint8_t kGlobalRequest = 80;
constexpr std::uint8_t kRequestSuccess = 81;
constexpr std::uint8_t kRequestFailure = 82;

template <std::size_t N> std::string joined(const std::array<std::string_view, N>& names) {
    std::string s;
    for (std::size_t i = 0; i < N; ++i) {
        if (i)
            s += ',';
        s += names[i];
    }
    return s;
}

// Sent immediately even while a key exchange runs: transport-generic (1-4) and key exchange
// (20-49) messages.
bool passesDuringKex(std::uint8_t n) {
    return (n >= 1 && n <= 4) || (n >= 20 && n <= 49);
}

struct KexInitLists {
    std::vector<std::string> kex, hostKey, cipherC2S, cipherS2C, macC2S, macS2C;
    bool firstKexFollows = false;
};

KexInitLists parseKexInit(ByteView payload) {
    Reader r(payload, "SSH_MSG_KEXINIT");
    r.byte();
    r.bytes(16);
    KexInitLists l;
    l.kex = r.nameList();
    l.hostKey = r.nameList();
    l.cipherC2S = r.nameList();
    l.cipherS2C = r.nameList();
    l.macC2S = r.nameList();
    l.macS2C = r.nameList();
    r.nameList(); // compression, both directions: never examined, we only do "none"
    r.nameList();
    r.nameList(); // languages
    r.nameList();
    l.firstKexFollows = r.boolean();
    r.uint32();
    // Trailing bytes after the reserved field are tolerated: they are hashed as received.
    return l;
}

template <std::size_t N>
std::string pick(const std::array<std::string_view, N>& ours,
                 const std::vector<std::string>& theirs, const char* error) {
    for (std::string_view name : ours)
        for (const std::string& t : theirs)
            if (t == name)
                return std::string(name);
    throw NegotiationError(error);
}

std::string listText(const std::vector<std::string>& names) {
    // Appended piecewise: GCC 12's -Wrestrict misfires on "[" + s + "]" once inlined here.
    std::string s = "[";
    s += escapeText(joinNames(names));
    s += ']';
    return s;
}

std::string describeKexInit(ByteView payload) {
    try {
        Reader r(payload, "SSH_MSG_KEXINIT");
        r.byte();
        r.bytes(16);
        static const char* labels[10] = {
            "kex",     "hostkey",         "cipher_c2s",      "cipher_s2c",   "mac_c2s",
            "mac_s2c", "compression_c2s", "compression_s2c", "language_c2s", "language_s2c"};
        std::string s = "SSH_MSG_KEXINIT";
        for (const char* label : labels)
            s += std::string(" ") + label + "=" + listText(r.nameList());
        s += std::string(" first_kex_follows=") + (r.boolean() ? "true" : "false");
        return s;
    } catch (const Error&) {
        return "SSH_MSG_KEXINIT (truncated, " + std::to_string(payload.size()) + " bytes)";
    }
}

std::string printable(std::string_view line) {
    return escapeText(line);
}

// Received bytes not consumed yet live in [start, end) of one heap block; the space after
// `end` takes the next read. Consumed bytes are only dropped (the rest moved to the front)
// when a read needs the room, so the views of payloads handed out in one pass stay valid
// until the next read. At most one partial packet is ever moved.
class ReceiveBuffer {
public:
    std::span<std::uint8_t> pending() { return {_data.get() + _start, _end - _start}; }

    std::span<std::uint8_t> space(std::size_t n) {
        if (_capacity - _end < n && _start > 0) {
            const std::size_t keep = _end - _start;
            if (keep)
                std::memmove(_data.get(), _data.get() + _start, keep);
            _start = 0;
            _end = keep;
        }
        if (_capacity - _end < n) {
            const std::size_t capacity = std::max(_end + n, 2 * _capacity);
            auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (_end > _start)
                std::memcpy(bigger.get(), _data.get() + _start, _end - _start);
            _end -= _start;
            _start = 0;
            _data = std::move(bigger);
            _capacity = capacity;
        }
        _reserved = n;
        return {_data.get() + _end, n};
    }
    // Takes `count` bytes written into the last space() as received.
    void commit(std::size_t count) {
        _end += std::min(count, _reserved);
        _reserved = 0;
    }
    void consume(std::size_t n) {
        _start += n;
        if (_start == _end)
            _start = _end = 0;
    }
    void discard() { _start = _end = _reserved = 0; }

private:
    std::unique_ptr<std::uint8_t[]> _data;
    std::size_t _capacity = 0, _start = 0, _end = 0, _reserved = 0;
};

} // namespace

struct Transport::Impl {
    Options options;
    const std::string clientId = "SSH-2.0-" + std::string(profile::kSoftwareVersion);

    bool started = false;
    bool ended = false;
    std::deque<TransportEvent> events;
    Bytes out;
    ReceiveBuffer in;

    // identification
    bool haveServerId = false;
    std::size_t preIdBytes = 0; // bytes of greeting lines dropped in earlier reads
    std::string serverId;

    PacketSealer sealer;
    PacketOpener opener;

    // the key exchange under way
    bool inKex = false; // from our KEXINIT until the server's NEWKEYS
    bool ourKexInitSent = false;
    Bytes ourKexInit, theirKexInit;
    std::unique_ptr<ClientKex> kex;
    bool ignoreNextKexPacket = false;
    bool awaitingHostKeyCheck = false;
    bool haveNewKeys = false; // signature verified, keys derived
    bool ourNewKeysSent = false;
    bool theirNewKeysReceived = false;
    SessionKeys pendingKeys;
    std::vector<SecretBytes> held;

    bool firstKexDone = false; // Ready given
    SecretBytes sessionId;
    // What the server may send. Until its first NEWKEYS only the generic transport messages
    // (1-4) and the negotiation and key-exchange ones (20-49), and none of them reaches the
    // session: without this an attacker who relays a genuine key exchange and drops the
    // server's NEWKEYS could speak clear text to the session (forged authentication success,
    // channel data, exit status). In a later exchange the same rule holds for what reaches
    // the session: what the server sends between its KEXINIT and its NEWKEYS is held here and
    // handed on only once that NEWKEYS has come, the exchange verified against the first host
    // key. (Ending the connection there instead would break servers that keep sending channel
    // data during their own re-exchange, as asyncssh does; those messages are protected by
    // the keys in use, so an attacker on the path cannot forge them.)
    // Strict key exchange (the Terrapin fix): offered in our first KEXINIT; when the server's
    // first KEXINIT offers it too, that KEXINIT must be its first packet, nothing but
    // KEXINIT, NEWKEYS and 30-49 may come before its first NEWKEYS (not even IGNORE or
    // DEBUG), and each direction's sequence number restarts at 0 after every NEWKEYS. An
    // attacker who inserts a packet before NEWKEYS and deletes one after it then breaks the
    // connection instead of the first encrypted packet.
    bool strictKex = false;
    bool packetBeforeKexInit = false; // something came before the server's first KEXINIT
    bool serverNewKeysSeen = false;   // the server's first NEWKEYS has arrived
    bool serverInKex = false;         // from the server's KEXINIT until its NEWKEYS
    std::vector<Bytes> heldIncoming;  // messages of a later exchange, for after its NEWKEYS
    std::size_t heldIncomingBytes = 0;
    // The channel window is 2 MiB, so a server within it never comes near this.
    static constexpr std::size_t kMaxHeldIncoming = 8u << 20;
    // The host key blob the first exchange verified (and the known-host check accepted):
    // every later exchange must present exactly this blob.
    Bytes firstHostKey;
    Negotiated negotiated, pendingNegotiated;
    std::uint32_t keepAlivesPending = 0;

    explicit Impl(Options o) : options(std::move(o)) {}

    void debug(const std::string& line) {
        if (options.log.debug)
            options.log.debug(line);
    }
    void trace(bool sent, const std::string& summary) {
        if (options.log.trace)
            options.log.trace((sent ? "-> " : "<- ") + options.peer + ": " + summary);
    }

    void end(std::optional<Error> error) {
        if (ended)
            return;
        ended = true;
        if (error)
            debug("Connection failed: " + error->text());
        // The receive buffer is kept: Message events queued before the end may borrow it.
        held.clear();
        heldIncoming.clear(); // what came inside an exchange that never finished is dropped
        kex.reset();
        events.push_back({TransportEvent::Type::Ended, {}, std::move(error)});
    }

    void sealNow(ByteView payload) { sealer.seal(payload, out); }

    // ---- sending ---------------------------------------------------------------------------

    void sendKexInit() {
        Writer w(kexmsg::kKexInit);
        w.raw(crypto::randomBytes(16));
        // ext-info-c (RFC 8308) asks for the server's SSH_MSG_EXT_INFO, whose server-sig-algs
        // says which RSA signatures the login may use. Neither marker is ever picked as a method.
        std::string kexList = joined(profile::kKexAlgorithms) + ",ext-info-c";
        if (!firstKexDone)
            kexList += "," + std::string(profile::kStrictKexClient);
        const std::string hostKeyList = joined(profile::kHostKeyAlgorithms);
        const std::string cipherList = joined(profile::kCiphers);
        const std::string macList = joined(profile::kMacs);
        w.nameList(kexList).nameList(hostKeyList);
        w.nameList(cipherList).nameList(cipherList);
        w.nameList(macList).nameList(macList);
        w.nameList(profile::kCompression).nameList(profile::kCompression);
        w.nameList(std::string_view()).nameList(std::string_view());
        w.boolean(false).uint32(0);
        ourKexInit = w.take();
        debug("Sending SSH_MSG_KEXINIT");
        trace(true, describeKexInit(ourKexInit));
        sealNow(ourKexInit);
        ourKexInitSent = true;
        inKex = true;
    }

    void sendKexMessage(const Bytes& payload) {
        const std::string summary = kex->describe(payload);
        debug("Sending " + summary.substr(0, summary.find(' ')));
        trace(true, summary);
        sealNow(payload);
    }

    void sendNewKeys() {
        awaitingHostKeyCheck = false;
        static const std::uint8_t newKeys[1] = {kexmsg::kNewKeys};
        debug("Sending SSH_MSG_NEWKEYS");
        trace(true, "SSH_MSG_NEWKEYS");
        sealNow(ByteView(newKeys, 1));
        sealer.setKeys(std::move(pendingKeys.clientToServer));
        if (strictKex)
            sealer.setSequenceNumber(0);
        ourNewKeysSent = true;
        debug("New keys in use for client to server");
        const bool first = !firstKexDone;
        if (first) {
            firstKexDone = true;
            negotiated = pendingNegotiated;
            events.push_back({TransportEvent::Type::Ready, {}, std::nullopt});
        }
        if (theirNewKeysReceived)
            finishKex();
        releaseHeldIncoming();
    }

    void finishKex() {
        negotiated = pendingNegotiated;
        inKex = false;
        ourKexInitSent = false;
        ourKexInit.clear();
        theirKexInit.clear();
        kex.reset();
        haveNewKeys = false;
        ourNewKeysSent = false;
        theirNewKeysReceived = false;
        debug("Key exchange complete");
        std::vector<SecretBytes> queued = std::move(held);
        held.clear();
        if (!queued.empty())
            debug("Sending " + std::to_string(queued.size()) + " held message(s)");
        for (const SecretBytes& m : queued)
            sealNow(m);
    }

    void submit(ByteView payload) {
        if (inKex && !passesDuringKex(payload[0])) {
            debug("Holding message " + std::to_string(payload[0]) + " until the key exchange ends");
            held.emplace_back(payload.begin(), payload.end());
            return;
        }
        sealNow(payload);
    }

    // ---- receiving -------------------------------------------------------------------------

    // Returns true once the server's identification is read; the bytes after it stay in `in`.
    bool readIdentification() {
        const std::span<std::uint8_t> buf = in.pending();
        std::size_t pos = 0;
        while (true) {
            const auto lf = std::find(buf.begin() + std::ptrdiff_t(pos), buf.end(), '\n');
            if (lf == buf.end()) {
                if (preIdBytes + buf.size() > profile::kMaxIdentificationBuffer)
                    throw HandshakeError("Version exchange too long");
                in.consume(pos);
                preIdBytes += pos;
                return false;
            }
            const std::size_t lineEnd = std::size_t(lf - buf.begin()) + 1;
            if (preIdBytes + lineEnd > profile::kMaxIdentificationBuffer)
                throw HandshakeError("Version exchange too long");
            std::size_t textEnd = lineEnd - 1;
            if (textEnd > pos && buf[textEnd - 1] == '\r')
                --textEnd;
            std::string line(buf.begin() + std::ptrdiff_t(pos),
                             buf.begin() + std::ptrdiff_t(textEnd));
            if (line.rfind("SSH-", 0) != 0) {
                debug("Dropping line before the identification: " + printable(line));
                pos = lineEnd;
                continue;
            }
            in.consume(lineEnd);
            trace(false, printable(line));
            if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0) {
                static constexpr std::string_view kMismatch = "Protocol mismatch\r\n";
                out.insert(out.end(), kMismatch.begin(), kMismatch.end());
                end(HandshakeError("Invalid version: " + printable(line)));
                return false;
            }
            serverId = std::move(line);
            haveServerId = true;
            debug("Server identification: " + printable(serverId));
            return true;
        }
    }

    // Reads every whole packet in the buffer. Payloads are views into it (decrypted in place).
    void processReceived() {
        if (!haveServerId && !readIdentification())
            return;
        while (!ended) {
            std::size_t consumed = 0;
            const std::optional<ByteView> payload = opener.open(in.pending(), consumed);
            if (!payload)
                return;
            in.consume(consumed);
            handlePacket(*payload);
        }
    }

    void handlePacket(ByteView payload) {
        if (payload.empty())
            throw ProtocolError("Empty packet");
        const std::uint8_t n = payload[0];
        if (options.log.debug)
            debug("Packet received: message " + std::to_string(n) + ", " +
                  std::to_string(payload.size()) + " bytes");
        const bool kexMessage =
            n == kexmsg::kKexInit || n == kexmsg::kNewKeys || (n >= 30 && n <= 49);
        if (!serverNewKeysSeen && !kexMessage) {
            if (strictKex)
                throw ProtocolError("Unexpected message " + std::to_string(n) +
                                    " during the strict initial key exchange");
            if (theirKexInit.empty())
                packetBeforeKexInit = true;
        }
        if (n == kexmsg::kKexInit)
            return handleKexInit(payload);
        if (n == kexmsg::kNewKeys)
            return handleNewKeys();
        if (n >= 30 && n <= 49)
            return handleKexMessage(payload);
        if (n >= 22 && n <= 29) { // unassigned negotiation numbers
            debug("Dropping unassigned message " + std::to_string(n));
            return;
        }
        if (!serverNewKeysSeen) {
            if (!passesDuringKex(n))
                throw ProtocolError("Unexpected message " + std::to_string(n) +
                                    " before the server's first SSH_MSG_NEWKEYS");
            return handleEarlyGenericMessage(payload);
        }
        // Inside a later exchange, or after the server's first NEWKEYS while the known-host
        // check has not accepted its key yet: held.
        if (serverInKex || !firstKexDone) {
            heldIncomingBytes += payload.size();
            if (heldIncomingBytes > kMaxHeldIncoming)
                throw ProtocolError("More than " + std::to_string(kMaxHeldIncoming) +
                                    " bytes of messages during a key exchange");
            if (options.log.debug)
                debug("Holding message " + std::to_string(n) + " until the key exchange ends");
            heldIncoming.emplace_back(payload.begin(), payload.end());
            return;
        }
        deliver(payload, false);
    }

    // Hands on what was held, once the server's NEWKEYS has come and the first exchange's
    // host key was accepted.
    void releaseHeldIncoming() {
        if (!firstKexDone || serverInKex || heldIncoming.empty())
            return;
        std::vector<Bytes> later = std::move(heldIncoming);
        heldIncoming.clear();
        heldIncomingBytes = 0;
        debug("Handing on " + std::to_string(later.size()) +
              " message(s) received during the key exchange");
        for (const Bytes& m : later)
            deliver(m, true);
    }

    // A message after the key exchange: a keep-alive reply is consumed here, anything else
    // goes to the session. `copy`: the payload does not live in the receive buffer.
    void deliver(ByteView payload, bool copy) {
        const std::uint8_t n = payload[0];
        if ((n == kRequestSuccess || n == kRequestFailure) && keepAlivesPending > 0) {
            --keepAlivesPending;
            trace(false, std::string(n == kRequestSuccess ? "SSH_MSG_REQUEST_SUCCESS"
                                                          : "SSH_MSG_REQUEST_FAILURE") +
                             " (keep-alive reply, " + std::to_string(keepAlivesPending) +
                             " pending)");
            return;
        }
        if (options.borrowMessages && !copy)
            events.push_back({TransportEvent::Type::Message, {}, std::nullopt, payload});
        else
            events.push_back({TransportEvent::Type::Message, Bytes(payload.begin(), payload.end()),
                              std::nullopt});
    }

    // IGNORE, DEBUG, UNIMPLEMENTED and DISCONNECT before the server's first NEWKEYS: handled
    // here, so that the session hears nothing that the key exchange has not protected.
    void handleEarlyGenericMessage(ByteView payload) {
        Reader r(payload, "transport message");
        const std::uint8_t n = r.byte();
        switch (n) {
        case 1: {
            const std::uint32_t reason = r.uint32();
            const std::string description = r.text();
            trace(false, "SSH_MSG_DISCONNECT reason=" + std::to_string(reason) + " description=\"" +
                             printable(description) + "\"");
            debug("Server sent SSH_MSG_DISCONNECT before the key exchange ended: reason " +
                  std::to_string(reason) + ": " + printable(description));
            end(std::nullopt);
            return;
        }
        case 2:
            trace(false, "SSH_MSG_IGNORE length=" + std::to_string(payload.size()));
            debug("Ignoring SSH_MSG_IGNORE");
            return;
        case 3:
            trace(false, "SSH_MSG_UNIMPLEMENTED");
            debug("Ignoring SSH_MSG_UNIMPLEMENTED");
            return;
        default: {
            r.boolean();
            const std::string message = r.text();
            trace(false, "SSH_MSG_DEBUG message=\"" + printable(message) + "\"");
            debug("Server debug message: " + printable(message));
            return;
        }
        }
    }

    void handleKexInit(ByteView payload) {
        trace(false, describeKexInit(payload));
        if (!theirKexInit.empty())
            throw ProtocolError("Unexpected SSH_MSG_KEXINIT during a key exchange");
        KexInitLists lists = parseKexInit(payload);
        theirKexInit.assign(payload.begin(), payload.end());
        serverInKex = true;
        if (!serverNewKeysSeen && std::find(lists.kex.begin(), lists.kex.end(),
                                            profile::kStrictKexServer) != lists.kex.end()) {
            if (packetBeforeKexInit || opener.sequenceNumber() != 1)
                throw ProtocolError("Strict key exchange: the server's KEXINIT was not its first "
                                    "packet");
            strictKex = true;
            debug("Strict key exchange");
        }
        if (!ourKexInitSent) {
            debug("Server started a key exchange");
            sendKexInit();
        }
        Negotiated ng;
        ng.kex = pick(profile::kKexAlgorithms, lists.kex, "No matching key exchange algorithm");
        ng.hostKey =
            pick(profile::kHostKeyAlgorithms, lists.hostKey, "No matching host key algorithm");
        ng.cipherClientToServer =
            pick(profile::kCiphers, lists.cipherC2S, "No matching client cipher algorithm");
        ng.cipherServerToClient =
            pick(profile::kCiphers, lists.cipherS2C, "No matching server cipher algorithm");
        ng.macClientToServer =
            pick(profile::kMacs, lists.macC2S, "No matching client MAC algorithm");
        ng.macServerToClient =
            pick(profile::kMacs, lists.macS2C, "No matching server MAC algorithm");
        debug("kex algorithm: " + ng.kex);
        debug("host key algorithm: " + ng.hostKey);
        debug("cipher client to server: " + ng.cipherClientToServer);
        debug("cipher server to client: " + ng.cipherServerToClient);
        debug("MAC client to server: " + ng.macClientToServer);
        debug("MAC server to client: " + ng.macServerToClient);
        // A wrong guess means the server's first kex packet was made for another method.
        ignoreNextKexPacket =
            lists.firstKexFollows && (lists.kex.empty() || lists.kex.front() != ng.kex ||
                                      lists.hostKey.empty() || lists.hostKey.front() != ng.hostKey);
        pendingNegotiated = std::move(ng);
        kex = std::make_unique<ClientKex>(*findKexMethod(pendingNegotiated.kex), clientId, serverId,
                                          ourKexInit, theirKexInit);
        sendKexMessage(kex->start());
    }

    void handleKexMessage(ByteView payload) {
        if (ignoreNextKexPacket) {
            ignoreNextKexPacket = false;
            debug("Dropping the server's wrongly guessed key exchange packet");
            return;
        }
        if (!kex || kex->complete()) {
            trace(false, "key exchange message " + std::to_string(payload[0]));
            throw ProtocolError("Unexpected key exchange message " + std::to_string(payload[0]) +
                                " outside a key exchange");
        }
        const std::string summary = kex->describe(payload);
        debug("Received " + summary.substr(0, summary.find(' ')));
        trace(false, summary);
        if (std::optional<Bytes> next = kex->handle(payload))
            sendKexMessage(*next);
        if (!kex->complete())
            return;

        const KexOutcome& o = kex->outcome();
        verifyHostKeySignature(pendingNegotiated.hostKey, o.hostKey, o.signature, o.exchangeHash);
        debug("Host key signature verified");
        if (sessionId.empty()) {
            sessionId = o.exchangeHash;
            firstHostKey = o.hostKey;
        } else if (o.hostKey != firstHostKey) {
            throw HostKeyError(
                "Host key changed in a key re-exchange: " + printable(hostKeyType(o.hostKey)) +
                " key of " + std::to_string(o.hostKey.size()) + " bytes");
        }
        const CipherSpec* cC2S = findCipher(pendingNegotiated.cipherClientToServer);
        const CipherSpec* cS2C = findCipher(pendingNegotiated.cipherServerToClient);
        const MacSpec* mC2S = findMac(pendingNegotiated.macClientToServer);
        const MacSpec* mS2C = findMac(pendingNegotiated.macServerToClient);
        if (!cC2S || !cS2C || !mC2S || !mS2C)
            throw NegotiationError("Negotiated algorithm without a definition");
        pendingKeys = deriveSessionKeys(o, sessionId, *cC2S, *mC2S, *cS2C, *mS2C);
        haveNewKeys = true;
        if (!firstKexDone) {
            awaitingHostKeyCheck = true;
            debug("Checking the host key");
            events.push_back({TransportEvent::Type::CheckHostKey, o.hostKey, std::nullopt});
        } else {
            sendNewKeys();
        }
    }

    void handleNewKeys() {
        trace(false, "SSH_MSG_NEWKEYS");
        if (!haveNewKeys || theirNewKeysReceived)
            throw ProtocolError("Unexpected SSH_MSG_NEWKEYS");
        opener.setKeys(std::move(pendingKeys.serverToClient));
        if (strictKex)
            opener.setSequenceNumber(0);
        theirNewKeysReceived = true;
        serverNewKeysSeen = true;
        serverInKex = false;
        debug("New keys in use for server to client");
        if (ourNewKeysSent)
            finishKex();
        releaseHeldIncoming();
    }

    // Runs one input step; a failure of any kind ends the connection.
    template <class F> void guarded(F&& step) {
        if (ended)
            return;
        try {
            step();
        } catch (const Error& e) {
            end(e);
        } catch (const std::bad_alloc&) {
            end(ProtocolError("Out of memory"));
        } catch (const std::exception& e) {
            end(ProtocolError(e.what()));
        }
    }
};

Transport::Transport(Options options) : _impl(std::make_unique<Impl>(std::move(options))) {}
Transport::~Transport() = default;

void Transport::start() {
    Impl& s = *_impl;
    if (s.started)
        return;
    s.started = true;
    s.guarded([&] {
        s.debug("Sending identification: " + s.clientId);
        s.trace(true, s.clientId);
        s.out.insert(s.out.end(), s.clientId.begin(), s.clientId.end());
        s.out.push_back('\r');
        s.out.push_back('\n');
        s.sendKexInit();
    });
}

void Transport::receive(ByteView data) {
    const std::span<std::uint8_t> space = receiveSpace(data.size());
    if (!data.empty())
        std::memcpy(space.data(), data.data(), data.size());
    received(data.size());
}

std::span<std::uint8_t> Transport::receiveSpace(std::size_t n) {
    if (_impl->ended)
        _impl->in.discard();
    return _impl->in.space(n);
}

void Transport::received(std::size_t count) {
    Impl& s = *_impl;
    if (s.ended) {
        s.in.commit(0);
        return;
    }
    s.in.commit(count);
    s.guarded([&] { s.processReceived(); });
}

void Transport::peerClosed() {
    if (_impl->ended)
        return;
    _impl->debug("Connection closed by the server");
    _impl->end(std::nullopt);
}

void Transport::send(ByteView payload) {
    Impl& s = *_impl;
    if (s.ended)
        throw ConnectionStateError("Transport is closed");
    if (payload.empty())
        throw ProtocolError("Cannot send an empty message");
    s.guarded([&] { s.submit(payload); });
    if (s.ended)
        throw ConnectionStateError("Transport is closed");
}

void Transport::sendKeepAlive() {
    Impl& s = *_impl;
    s.guarded([&] {
        const Bytes request =
            Writer(kGlobalRequest).string(profile::kKeepAliveRequest).boolean(true).take();
        ++s.keepAlivesPending;
        s.trace(true, "SSH_MSG_GLOBAL_REQUEST " + std::string(profile::kKeepAliveRequest) +
                          " want_reply=true (" + std::to_string(s.keepAlivesPending) + " pending)");
        s.submit(request);
    });
}

void Transport::answerHostKeyCheck(bool accepted) {
    Impl& s = *_impl;
    if (s.ended || !s.awaitingHostKeyCheck)
        return;
    if (!accepted) {
        s.end(HostKeyError("Hostkey verification failed"));
        return;
    }
    s.debug("Host key accepted");
    s.guarded([&] { s.sendNewKeys(); });
}

void Transport::close() {
    if (_impl->ended)
        return;
    _impl->debug("Closing connection");
    _impl->end(std::nullopt);
}

void Transport::fail(const Error& error) {
    _impl->end(error);
}

bool Transport::ended() const {
    return _impl->ended;
}

Bytes Transport::takeOutgoing() {
    Bytes b;
    b.swap(_impl->out);
    return b;
}

ByteView Transport::outgoing() const {
    return _impl->out;
}

void Transport::outgoingWritten() {
    _impl->out.clear();
}

std::optional<TransportEvent> Transport::pollEvent() {
    if (_impl->events.empty())
        return std::nullopt;
    TransportEvent e = std::move(_impl->events.front());
    _impl->events.pop_front();
    return e;
}

const Transport::Negotiated& Transport::negotiated() const {
    return _impl->negotiated;
}

ByteView Transport::sessionId() const {
    return _impl->sessionId;
}

std::uint32_t Transport::keepAlivesPending() const {
    return _impl->keepAlivesPending;
}

} // namespace sshclock::ssh
