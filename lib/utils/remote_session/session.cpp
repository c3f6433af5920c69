/*
 * Runs the client side of one SSH session above the transport: it requests the user-auth service,
 * logs in, opens one session channel, runs one command on it and gathers the output and the way it
 * ended. It does no network I/O itself. Payloads, answers and timer expiries come in through the
 * Session methods, and what the caller must do next goes into an event queue that pollEvent()
 * empties. One phase value decides which inputs count, and inputs that do not fit it are mostly
 * logged and dropped. transportReady() must come first, and a call ends once, either completed
 * with a result or failed with an exception.
 */
#include "session.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "profile.h"
#include "ssh_errors.h"
#include "userauth.h"
#include "wire.h"

namespace sshclock::ssh {

namespace {

// Message numbers this layer reads or writes (RFC 4250 section 4.1).
enum : std::uint8_t {
    kDisconnect = 1,
    kIgnore = 2,
    kUnimplemented = 3,
    kDebug = 4,
    kServiceRequest = 5,
    kServiceAccept = 6,
    kUserauthRequest = 50,
    kExtInfo = 7,
    kUserauthBanner = 53,
    kGlobalRequest = 80,
    kRequestSuccess = 81,
    kRequestFailure = 82,
    kChannelOpen = 90,
    kChannelOpenConfirmation = 91,
    kChannelOpenFailure = 92,
    kChannelWindowAdjust = 93,
    kChannelData = 94,
    kChannelExtendedData = 95,
    kChannelEof = 96,
    kChannelClose = 97,
    kChannelRequest = 98,
    kChannelSuccess = 99,
    kChannelFailure = 100,
};

constexpr std::uint32_t kOpenUnknownChannelType = 3;
constexpr std::uint32_t kExtendedDataStderr = 1;

constexpr std::string_view kUserauthService = "ssh-userauth";

// Text from the server goes into log lines: keep each line one line, and keep control
// characters from reaching a terminal.
std::string printable(std::string_view text) {
    return escapeText(text);
}

std::string quoted(std::string_view text) {
    return "\"" + printable(text) + "\"";
}

// Writes v most significant byte first, as SSH puts integers on the wire: 0x00010203 becomes 00 01
// 02 03. The caller must provide four writable bytes. It serves the messages that are built by
// hand instead of with Writer.
void putUint32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

} // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. The "?" is reached only for a value outside the listed cases.
const char* commandEndName(CommandEnd end) {
    switch (end) {
    case CommandEnd::ExitStatus:
        return "exit status";
    case CommandEnd::ExitSignal:
        return "exit signal";
    case CommandEnd::ChannelEnd:
        return "channel closed without exit status";
    case CommandEnd::EofOnly:
        return "EOF without exit status or channel close";
    case CommandEnd::ConnectionLost:
        return "connection lost before the command's end";
    }
    return "?";
}

// These texts also end up in error messages after the word "while", as in "No answer from the
// server while opening the channel", so a new one must read well there.
const char* phaseName(Session::Phase phase) {
    switch (phase) {
    case Session::Phase::Handshaking:
        return "handshaking";
    case Session::Phase::AwaitingServiceAccept:
        return "awaiting service accept";
    case Session::Phase::AwaitingPassword:
        return "awaiting the password";
    case Session::Phase::AuthPassword:
        return "authenticating with the password";
    case Session::Phase::AuthNone:
        return "authenticating with none";
    case Session::Phase::AuthPublicKey:
        return "authenticating with a key";
    case Session::Phase::AwaitingSignature:
        return "awaiting the key's signature";
    case Session::Phase::AuthKeyboardInteractive:
        return "authenticating with keyboard-interactive";
    case Session::Phase::OpeningChannel:
        return "opening the channel";
    case Session::Phase::RequestingCommand:
        return "requesting the command";
    case Session::Phase::Running:
        return "running";
    case Session::Phase::Lingering:
        return "waiting for the channel close";
    case Session::Phase::Finished:
        return "finished";
    }
    return "?";
}

// Holds all the state of one call. The on... methods each handle one kind of message, fail() and
// complete() are the two ways to the Finished phase, and closeStep() is shared by both.
struct Session::Impl {
    explicit Impl(Options o)
        : options(std::move(o)),
          auth(Userauth::Options{options.username, options.log, options.peer, options.keys,
                                 options.keyMode, options.maxAuthTries}) {}

    // Not constant after construction: standardInput is emptied as it is sent and refilled from
    // laterInput.
    Options options;
    Phase phase = Phase::Handshaking;
    // First in, first out. The order matters to the caller: channel EOF and CLOSE are queued ahead
    // of CloseTransport, and Finished comes last.
    std::deque<SessionEvent> events;

    Userauth auth;
    // Arrives with transportReady() but is needed only when the service is accepted, so it is kept
    // until auth.start() takes it.
    SecretBytes sessionId;
    // Set once and not cleared by a later failure, so it tells whether the login ever succeeded.
    bool authenticated = false;
    // Set when the transport ended or a send failed. It makes closeStep() leave out channel
    // messages that could no longer be delivered.
    bool transportGone = false;

    // The session channel. Its local number is always profile::kLocalChannel.
    bool channelOpen = false; // confirmed and not yet freed
    // The server's number for the channel, which goes into the recipient field of our channel
    // messages. It means nothing until the open confirmation has been read.
    std::uint32_t remoteChannel = 0;
    // Bytes of channel data we may still send. sendStandardInput() lowers it and onWindowAdjust()
    // raises it.
    std::uint32_t remoteWindow = 0;
    // The largest data piece the server said it takes in one message, used together with our own
    // kMaxPacket.
    std::uint32_t remoteMaxPacket = 0;
    // Received since the last window adjust (our window is the initial one less this).
    std::uint32_t windowConsumed = 0;
    // A channel carries at most one EOF and one CLOSE from our side; this flag and the next keep
    // the several paths that end a channel from sending them twice.
    bool eofSent = false;
    bool closeSent = false;
    // Data after this point is dropped, and complete() uses it to tell an ended command from a
    // lost connection.
    bool eofReceived = false;
    bool channelFinished = false; // the server's CLOSE was answered
    // Options::standardInput after the exec was accepted: how much went out, and whether more
    // (or the EOF after it) is still to go.
    std::size_t inputSent = 0;
    // Stays true while a send is stalled on the server's window. Meanwhile writeInput() only
    // queues, and the next window adjust resumes the sending.
    bool sendingInput = false;
    bool inputEnded = false; // Options::keepInputOpen: endInput() was called
    SecretBytes laterInput;  // writeInput()'s bytes not yet taken up (they follow the rest)

    // Filled in as messages arrive, but its end field is set only by complete(). After a failure
    // it holds whatever had been gathered until then.
    SessionResult result;
    std::exception_ptr failure;

    // --- logging -------------------------------------------------------------------------

    void debug(const std::string& line) const {
        if (options.log.debug)
            options.log.debug(line);
    }
    void traceOut(const std::string& summary) const {
        if (options.log.trace)
            options.log.trace("-> " + options.peer + ": " + summary);
    }
    void traceIn(const std::string& summary) const {
        if (options.log.trace)
            options.log.trace("<- " + options.peer + ": " + summary);
    }

    // --- output --------------------------------------------------------------------------

    void send(SecretBytes payload, const std::string& summary) {
        // Traced when the message is queued, not when the transport takes it, so the log follows
        // the queue's order.
        traceOut(summary);
        events.push_back({SessionEvent::Type::SendMessage, std::move(payload), std::nullopt});
    }
    void send(const Writer& w, const std::string& summary) {
        send(SecretBytes(w.data().begin(), w.data().end()), summary);
    }
    // Let the data path skip building a log string that has no reader; debug() and traceIn() check
    // too, but only after the caller has built the text.
    bool debugOn() const { return bool(options.log.debug); }
    bool traceOn() const { return bool(options.log.trace); }
    void emit(SessionEvent::Type type) { events.push_back({type, {}, std::nullopt}); }

    // Decides how a failure is reported: up to here it becomes AuthenticationAbortedError, later
    // it keeps a more specific type. It is false once the phase is Finished.
    bool beforeAuthentication() const {
        return phase == Phase::Handshaking || phase == Phase::AwaitingServiceAccept ||
               authenticating();
    }
    // The phases in which the Userauth machine is in charge. A phase added for a new login method
    // must be listed here, or its messages would be treated as out of place.
    bool authenticating() const {
        return phase == Phase::AwaitingPassword || phase == Phase::AuthPassword ||
               phase == Phase::AuthNone || phase == Phase::AuthPublicKey ||
               phase == Phase::AwaitingSignature || phase == Phase::AuthKeyboardInteractive;
    }

    // --- the close step ------------------------------------------------------------------

    void sendChannelEof() {
        // Does not check the flag itself; each caller must know that no EOF has gone out yet.
        eofSent = true;
        debug("sending channel EOF");
        send(Writer(kChannelEof).uint32(remoteChannel),
             "SSH_MSG_CHANNEL_EOF recipient=" + std::to_string(remoteChannel));
    }
    void sendChannelClose() {
        closeSent = true;
        debug("sending channel close");
        send(Writer(kChannelClose).uint32(remoteChannel),
             "SSH_MSG_CHANNEL_CLOSE recipient=" + std::to_string(remoteChannel));
    }

    // Ends the channel politely if it is still open, then asks for the transport to be closed. EOF
    // goes before CLOSE because nothing may follow a CLOSE on the channel. Without an open
    // channel, or after the server's CLOSE was answered, only the CloseTransport event is queued.
    void closeStep() {
        if (channelOpen && !channelFinished) {
            if (transportGone) {
                debug("connection already gone: channel EOF and close not sent");
            } else {
                if (!eofSent)
                    sendChannelEof();
                if (!closeSent)
                    sendChannelClose();
            }
        }
        debug("closing the connection");
        emit(SessionEvent::Type::CloseTransport);
    }

    // Ends the call with an error; the first end wins, since a Finished phase returns at once. E
    // is the static type at the call, so the stored exception can be caught as, say, TimeoutError,
    // while the event carries a plain Error copy. The close step runs first so that Finished is
    // the last event queued.
    template <class E> void fail(E error) {
        if (phase == Phase::Finished)
            return;
        debug(std::string("call failed: ") + error.what());
        closeStep();
        phase = Phase::Finished;
        failure = std::make_exception_ptr(error);
        events.push_back({SessionEvent::Type::Finished, {}, Error(error)});
    }

    // The cause goes only to the debug log. The caller of the session gets the same fixed text
    // whatever went wrong before the login was done.
    void abortBeforeAuthentication(const std::string& cause) {
        debug("connection ended before authentication: " + cause);
        fail(AuthenticationAbortedError("Connection closed before authentication"));
    }

    // Ends the call with a result, not an error. The strongest evidence wins: a signal over a
    // status, a status over the server's CLOSE, and that over a bare EOF. For example, EOF and
    // then an expired linger with no status gives EofOnly, while EOF with status 0 gives
    // ExitStatus. ConnectionLost is also a completed call, so callers must look at the end field.
    void complete(const std::string& why) {
        if (phase == Phase::Finished)
            return;
        if (result.exitSignal)
            result.end = CommandEnd::ExitSignal;
        else if (result.exitStatus)
            result.end = CommandEnd::ExitStatus;
        else if (channelFinished)
            result.end = CommandEnd::ChannelEnd;
        else if (eofReceived)
            result.end = CommandEnd::EofOnly;
        else
            result.end = CommandEnd::ConnectionLost;
        debug("command ended: " + why + " (" + commandEndName(result.end) + "), output " +
              std::to_string(result.outputBytes) + " bytes" +
              (result.exitStatus ? ", exit status " + std::to_string(*result.exitStatus) : "") +
              (result.exitSignal ? ", exit signal " + printable(*result.exitSignal) : ""));
        closeStep();
        phase = Phase::Finished;
        emit(SessionEvent::Type::Finished);
    }

    // --- authentication ------------------------------------------------------------------

    static Phase phaseOf(Userauth::Phase p) {
        // The query and the signed request of a key look the same from outside. Phases of the
        // machine without a case of their own show as AuthNone; if a final step is waiting in
        // poll(), drainAuth() then overwrites that value.
        switch (p) {
        case Userauth::Phase::AwaitingPassword:
            return Phase::AwaitingPassword;
        case Userauth::Phase::Password:
            return Phase::AuthPassword;
        case Userauth::Phase::PublicKeyQuery:
        case Userauth::Phase::PublicKeySigned:
            return Phase::AuthPublicKey;
        case Userauth::Phase::AwaitingSignature:
            return Phase::AwaitingSignature;
        case Userauth::Phase::KeyboardInteractive:
            return Phase::AuthKeyboardInteractive;
        default:
            return Phase::AuthNone;
        }
    }

    // Acts on what the user-auth machine asked for.
    void drainAuth() {
        // The phase is copied before the steps are handled, because a Succeeded or Failed step
        // moves it on to OpeningChannel or Finished and must have the last word.
        if (authenticating())
            phase = phaseOf(auth.phase());
        while (auto step = auth.poll()) {
            switch (step->type) {
            case UserauthStep::Type::Send:
                send(std::move(step->payload), step->summary);
                break;
            case UserauthStep::Type::AskPassword:
                emit(SessionEvent::Type::AskPassword);
                break;
            case UserauthStep::Type::Sign: {
                // The bytes to sign travel in the event's payload, with the key and algorithm
                // beside them. The caller replies through signatureAnswered(), which is heeded
                // only while the phase is AwaitingSignature.
                SessionEvent e{SessionEvent::Type::Sign,
                               SecretBytes(step->data.begin(), step->data.end()), std::nullopt};
                e.key = step->key;
                e.algorithm = step->algorithm;
                events.push_back(std::move(e));
                break;
            }
            case UserauthStep::Type::Succeeded:
                authenticationSucceeded();
                break;
            case UserauthStep::Type::Failed:
                // An aborted login hides its message in the debug log, while a real refusal hands
                // its message on to the caller.
                if (step->aborted)
                    abortBeforeAuthentication(step->error->message());
                else
                    fail(AuthenticationFailedError(step->error->message()));
                break;
            }
        }
    }

    // Moves from login to channel. The phase must be OpeningChannel before the server's answer is
    // read, since addressedToOurChannel() accepts the answer only then. The window announced here
    // is the same kInitialWindow that onData() measures its adjusts against.
    void authenticationSucceeded() {
        debug("authentication succeeded");
        authenticated = true;
        emit(SessionEvent::Type::StartKeepAlive);
        debug("opening session channel");
        phase = Phase::OpeningChannel;
        send(Writer(kChannelOpen)
                 .string("session")
                 .uint32(profile::kLocalChannel)
                 .uint32(profile::kInitialWindow)
                 .uint32(profile::kMaxPacket),
             "SSH_MSG_CHANNEL_OPEN type=session sender=" + std::to_string(profile::kLocalChannel) +
                 " window=" + std::to_string(profile::kInitialWindow) +
                 " max_packet=" + std::to_string(profile::kMaxPacket));
    }

    // --- messages ------------------------------------------------------------------------

    void onServiceAccept(Reader& r) {
        // An accept that comes at the wrong time or names another service is not fatal. In the
        // second case the phase stays at AwaitingServiceAccept, so the call goes on waiting until
        // the right accept, a timeout or the transport's end.
        const std::string service = r.text();
        r.expectEnd();
        traceIn("SSH_MSG_SERVICE_ACCEPT service=" + quoted(service));
        if (phase != Phase::AwaitingServiceAccept) {
            debug("service accept out of place, ignored");
            return;
        }
        if (service != kUserauthService) {
            debug("service accept for " + quoted(service) +
                  " instead of \"ssh-userauth\", ignored");
            return;
        }
        debug("service \"ssh-userauth\" accepted");
        // Must be set before drainAuth(), which updates the phase only when it is already an
        // authenticating one. Otherwise the session would stay at AwaitingServiceAccept and ignore
        // the server's login replies.
        phase = Phase::AuthNone;
        auth.start(sessionId);
        drainAuth();
    }

    void onUserauthMessage(ByteView payload) {
        // During the login every message of this range goes to the Userauth machine, and what it
        // then wants is carried out at once by drainAuth().
        if (authenticating()) {
            auth.message(payload);
            drainAuth();
            return;
        }
        Reader r(payload);
        const std::uint8_t number = r.byte();
        // Outside the login the machine gets the banner just for logging; its steps are not
        // drained, so the phase cannot change here.
        if (number == kUserauthBanner) {
            auth.message(payload); // logged the same way at any time
            return;
        }
        traceIn("message " + std::to_string(number));
        debug("user-auth message " + std::to_string(number) + " out of place, ignored");
    }

    void onGlobalRequest(Reader& r) {
        // Refuses every global request that wants an answer. Fields after want_reply depend on the
        // request's name and are left unread, so there is no check for the message's end. The
        // reply is queued at once because SSH matches global replies to requests by order alone.
        const std::string name = r.text();
        const bool wantReply = r.boolean();
        traceIn("SSH_MSG_GLOBAL_REQUEST name=" + quoted(name) +
                " want_reply=" + (wantReply ? "true" : "false"));
        if (wantReply) {
            debug("global request " + quoted(name) + " refused");
            send(Writer(kRequestFailure), "SSH_MSG_REQUEST_FAILURE");
        } else {
            debug("global request " + quoted(name) + " ignored");
        }
    }

    // The server may not open channels here, so each attempt gets a failure reply addressed to the
    // server's own sender number. The answer is always sent, as the server would otherwise keep
    // the channel pending.
    void onServerChannelOpen(Reader& r) {
        const std::string type = r.text();
        const std::uint32_t sender = r.uint32();
        const std::uint32_t window = r.uint32();
        const std::uint32_t maxPacket = r.uint32();
        traceIn("SSH_MSG_CHANNEL_OPEN type=" + quoted(type) + " sender=" + std::to_string(sender) +
                " window=" + std::to_string(window) + " max_packet=" + std::to_string(maxPacket));
        std::string description;
        // The extra fields are read only to name the forward in the refusal. For other types they
        // are left unread and the text is like "unknown channel type: x11".
        if (type == "forwarded-tcpip") {
            const std::string address = r.text();
            const std::uint32_t port = r.uint32();
            const std::string origin = r.text();
            const std::uint32_t originPort = r.uint32();
            r.expectEnd();
            description = "unknown remote forward: " + printable(address) + ":" +
                          std::to_string(port) + " from " + printable(origin) + ":" +
                          std::to_string(originPort);
        } else {
            description = "unknown channel type: " + printable(type);
        }
        debug("server channel open refused: " + description);
        send(Writer(kChannelOpenFailure)
                 .uint32(sender)
                 .uint32(kOpenUnknownChannelType)
                 .string(description)
                 .string(""),
             "SSH_MSG_CHANNEL_OPEN_FAILURE recipient=" + std::to_string(sender) + " reason=" +
                 std::to_string(kOpenUnknownChannelType) + " description=" + quoted(description));
    }

    // Channel messages: the recipient is read first; one for a channel that is not open is
    // dropped whatever else it holds.
    bool addressedToOurChannel(std::uint32_t recipient, const char* what, bool openAnswer = false) {
        // openAnswer lets the confirmation or failure through while the channel is still being
        // opened; other messages need channelOpen. On false the message has already been logged
        // and the caller must just return.
        const bool ours = recipient == profile::kLocalChannel &&
                          (channelOpen || (openAnswer && phase == Phase::OpeningChannel));
        if (!ours) {
            traceIn(std::string(what) + " recipient=" + std::to_string(recipient));
            debug(std::string(what) + " for channel " + std::to_string(recipient) +
                  ", which is not open: ignored");
        }
        return ours;
    }

    void onOpenConfirmation(Reader& r) {
        const std::uint32_t recipient = r.uint32();
        if (!addressedToOurChannel(recipient, "SSH_MSG_CHANNEL_OPEN_CONFIRMATION", true))
            return;
        // A repeat must not replace the server's channel number and window, which may already be
        // in use for sending.
        if (channelOpen) {
            traceIn("SSH_MSG_CHANNEL_OPEN_CONFIRMATION recipient=" + std::to_string(recipient));
            debug("second channel open confirmation ignored");
            return;
        }
        remoteChannel = r.uint32();
        remoteWindow = r.uint32();
        remoteMaxPacket = r.uint32();
        r.expectEnd();
        traceIn("SSH_MSG_CHANNEL_OPEN_CONFIRMATION recipient=" + std::to_string(recipient) +
                " sender=" + std::to_string(remoteChannel) + " window=" +
                std::to_string(remoteWindow) + " max_packet=" + std::to_string(remoteMaxPacket));
        // From here on closeStep() owes the server an EOF and a CLOSE, even if the command is
        // never accepted.
        channelOpen = true;
        debug("session channel open (server channel " + std::to_string(remoteChannel) + ")");
        debug("sending exec request: " + quoted(options.command));
        // A reply is requested because it is what moves the phase to Running and starts the
        // standard input, in onChannelReply().
        phase = Phase::RequestingCommand;
        send(Writer(kChannelRequest)
                 .uint32(remoteChannel)
                 .string("exec")
                 .boolean(true)
                 .string(options.command),
             "SSH_MSG_CHANNEL_REQUEST recipient=" + std::to_string(remoteChannel) +
                 " type=exec want_reply=true command=" + quoted(options.command));
    }

    // Since channelOpen stays false, the close step sends no channel messages and only closes the
    // transport. The caller's error text joins code and description, for example "1: denied".
    void onOpenFailure(Reader& r) {
        const std::uint32_t recipient = r.uint32();
        if (!addressedToOurChannel(recipient, "SSH_MSG_CHANNEL_OPEN_FAILURE", true))
            return;
        if (channelOpen) {
            traceIn("SSH_MSG_CHANNEL_OPEN_FAILURE recipient=" + std::to_string(recipient));
            debug("channel open failure for an open channel ignored");
            return;
        }
        const std::uint32_t reason = r.uint32();
        const std::string description = r.text();
        // Not used, but it must be read so that expectEnd() finds the end of the message.
        const std::string language = r.text();
        r.expectEnd();
        traceIn("SSH_MSG_CHANNEL_OPEN_FAILURE recipient=" + std::to_string(recipient) +
                " reason=" + std::to_string(reason) + " description=" + quoted(description));
        debug("session channel refused");
        fail(ChannelOpenError(std::to_string(reason) + ": " + printable(description)));
    }

    void onWindowAdjust(Reader& r) {
        const std::uint32_t recipient = r.uint32();
        if (!addressedToOurChannel(recipient, "SSH_MSG_CHANNEL_WINDOW_ADJUST"))
            return;
        const std::uint32_t bytes = r.uint32();
        r.expectEnd();
        traceIn("SSH_MSG_CHANNEL_WINDOW_ADJUST recipient=" + std::to_string(recipient) +
                " bytes=" + std::to_string(bytes));
        constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
        // Compares with the room left because the sum itself could wrap. With a window of
        // 4294967290 the room is 5, so an adjust by 10 sets the maximum, where a plain addition
        // would leave a window of 4.
        if (bytes > kMax - remoteWindow) {
            debug("window adjust past 2^32-1, window kept at 2^32-1");
            remoteWindow = kMax;
        } else {
            remoteWindow += bytes;
        }
        // Input that stopped for lack of window goes on from where inputSent stands.
        if (sendingInput)
            sendStandardInput();
    }

    void onData(Reader& r, bool extended) {
        const std::uint32_t recipient = r.uint32();
        const char* name = extended ? "SSH_MSG_CHANNEL_EXTENDED_DATA" : "SSH_MSG_CHANNEL_DATA";
        if (!addressedToOurChannel(recipient, name))
            return;
        std::uint32_t dataType = 0;
        if (extended)
            dataType = r.uint32();
        const ByteView data = r.string();
        r.expectEnd();
        // The hot path of a bulk transfer: log lines are only built when someone reads them.
        if (traceOn())
            traceIn(std::string(name) + " recipient=" + std::to_string(recipient) +
                    (extended ? " type=" + std::to_string(dataType) : "") +
                    " length=" + std::to_string(data.size()));
        // Checked after decoding, so a malformed message still ends the call even when its data
        // would be dropped.
        if (eofReceived) {
            debug(std::string(extended ? "extended data" : "data") + " of " +
                  std::to_string(data.size()) + " bytes after the server's EOF dropped");
            return;
        }
        // Output that overtakes the exec reply is accepted as well. Lingering does not reach this
        // test, because that phase is entered only after eofReceived is set.
        if (phase != Phase::Running && phase != Phase::RequestingCommand) {
            debug("data outside a running command dropped");
            return;
        }
        // stdout and stderr go to the same sink or buffer in order of arrival, so the receiver
        // cannot tell them apart; only the debug log names the stream.
        if (!extended || dataType == kExtendedDataStderr) {
            // Counts all accepted output, including what the collecting buffer has no room for, so
            // it can exceed the size of result.output.
            result.outputBytes += data.size();
            if (options.output) {
                // Caught here and not left to messageReceived(), which would take a failing sink
                // for an undecodable message and report a ProtocolError.
                try {
                    options.output(data);
                } catch (const Error& e) {
                    debug(std::string("output sink failed: ") + e.what());
                    fail(e);
                    return;
                }
            } else if (result.output.size() < profile::kMaxCollectedOutput) {
                // The test above keeps this subtraction from wrapping. With room for 10 bytes and
                // 25 arriving, 10 are kept and outputBytes still grows by 25. Once the buffer is
                // full, later data is only counted.
                const std::size_t room = profile::kMaxCollectedOutput - result.output.size();
                const std::size_t keep = std::min(room, data.size());
                result.output.insert(result.output.end(), data.begin(),
                                     data.begin() + std::ptrdiff_t(keep));
                if (keep < data.size())
                    debug("output past " + std::to_string(profile::kMaxCollectedOutput) +
                          " bytes is counted, not kept");
            }
            if (debugOn())
                debug(std::string(extended ? "stderr" : "stdout") +
                      " data: " + std::to_string(data.size()) + " bytes");
        } else {
            // The bytes are dropped but still count as read below, because they used up window on
            // the server's side like any others.
            debug("extended data of type " + std::to_string(dataType) + ": " +
                  std::to_string(data.size()) + " bytes dropped");
        }
        // What was read is given back once half the window is used, in one adjust: the server
        // never waits for window while it has half of it left, and a command that prints a
        // few short lines (the clock's readings) gets no adjust at all. An adjust per message
        // would be a packet back for every line, and on a link that keeps packets in order each
        // one can hold up the next request line behind it.
        windowConsumed += std::uint32_t(data.size());
        // Were the window 1000, messages of 300 and 150 bytes would send nothing, and 100 more
        // would make 550 and give all 550 back in one adjust.
        if (windowConsumed < profile::kInitialWindow / 2)
            return;
        const std::uint32_t n = windowConsumed;
        windowConsumed = 0;
        if (debugOn())
            debug("window adjust by " + std::to_string(n) + " bytes");
        // One byte for the message number and four each for the channel and the byte count. It is
        // queued directly because send() needs a summary string, which this path builds only when
        // tracing.
        SecretBytes adjust(9);
        adjust[0] = kChannelWindowAdjust;
        putUint32(&adjust[1], remoteChannel);
        putUint32(&adjust[5], n);
        if (traceOn())
            traceOut("SSH_MSG_CHANNEL_WINDOW_ADJUST recipient=" + std::to_string(remoteChannel) +
                     " bytes=" + std::to_string(n));
        events.push_back({SessionEvent::Type::SendMessage, std::move(adjust), std::nullopt});
    }

    void onEof(Reader& r) {
        const std::uint32_t recipient = r.uint32();
        if (!addressedToOurChannel(recipient, "SSH_MSG_CHANNEL_EOF"))
            return;
        r.expectEnd();
        traceIn("SSH_MSG_CHANNEL_EOF recipient=" + std::to_string(recipient));
        if (eofReceived) {
            debug("second channel EOF ignored");
            return;
        }
        // Set in either phase, because complete() needs it later and onData() must drop what
        // follows.
        eofReceived = true;
        debug("server sent channel EOF");
        if (phase == Phase::Running) {
            // The command has ended. Its exit status may still follow (some servers send it
            // after EOF), and so will the server's CLOSE: read on for a little while.
            phase = Phase::Lingering;
            emit(SessionEvent::Type::StartLinger);
        } else if (phase == Phase::RequestingCommand) {
            debug("EOF before the exec reply; still waiting for the reply");
        }
    }

    void onClose(Reader& r) {
        const std::uint32_t recipient = r.uint32();
        if (!addressedToOurChannel(recipient, "SSH_MSG_CHANNEL_CLOSE"))
            return;
        r.expectEnd();
        traceIn("SSH_MSG_CHANNEL_CLOSE recipient=" + std::to_string(recipient));
        debug("server closed the channel");
        // The server's CLOSE has to be answered with ours, unless it already went out. The flags
        // leave nothing for the close step to repeat.
        if (!eofSent)
            sendChannelEof();
        if (!closeSent)
            sendChannelClose();
        // Must be set before complete(), which reads it to choose ChannelEnd, and before
        // closeStep(), which then skips the channel messages.
        channelFinished = true;
        channelOpen = false; // the channel number is free again
        // A channel closed before the exec reply means that the command never got going, so this
        // is reported just like an explicit refusal.
        if (phase == Phase::RequestingCommand)
            fail(CommandRefusedError("Failed to execute"));
        else
            complete("server closed the channel");
    }

    void onChannelRequest(Reader& r) {
        const std::uint32_t recipient = r.uint32();
        if (!addressedToOurChannel(recipient, "SSH_MSG_CHANNEL_REQUEST"))
            return;
        // Handles the server's notices about the command's end. They only record how it ended; the
        // call goes on until the CLOSE, the end of the linger or the end of the transport, because
        // output may still be on its way.
        const std::string type = r.text();
        const bool wantReply = r.boolean();
        std::string summary = "SSH_MSG_CHANNEL_REQUEST recipient=" + std::to_string(recipient) +
                              " type=" + quoted(type) +
                              " want_reply=" + (wantReply ? "true" : "false");
        bool accepted = false;
        if (type == "exit-status") {
            const std::uint32_t status = r.uint32();
            r.expectEnd();
            traceIn(summary + " status=" + std::to_string(status));
            // A second notice would replace the first. If a signal is reported too, complete()
            // prefers the signal.
            result.exitStatus = status;
            debug("exit status " + std::to_string(status));
            accepted = true;
        } else if (type == "exit-signal") {
            const std::string signal = r.text();
            const bool coreDumped = r.boolean();
            const std::string message = r.text();
            const std::string language = r.text();
            r.expectEnd();
            traceIn(summary + " signal=" + quoted(signal) + " core_dumped=" +
                    (coreDumped ? "true" : "false") + " message=" + quoted(message));
            // Kept as the server sent it; only the log lines use the escaped form, so whoever
            // prints it from the result has to escape it.
            result.exitSignal = signal;
            debug("exit signal " + quoted(signal));
            accepted = true;
        } else {
            traceIn(summary);
            debug("channel request " + quoted(type) + " refused");
        }
        // Replying to a request that did not ask for it would put the server's matching of replies
        // out of step.
        if (!wantReply)
            return;
        if (accepted)
            send(Writer(kChannelSuccess).uint32(remoteChannel),
                 "SSH_MSG_CHANNEL_SUCCESS recipient=" + std::to_string(remoteChannel));
        else
            send(Writer(kChannelFailure).uint32(remoteChannel),
                 "SSH_MSG_CHANNEL_FAILURE recipient=" + std::to_string(remoteChannel));
    }

    void onChannelReply(Reader& r, bool success) {
        const char* name = success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE";
        const std::uint32_t recipient = r.uint32();
        if (!addressedToOurChannel(recipient, name))
            return;
        r.expectEnd();
        traceIn(std::string(name) + " recipient=" + std::to_string(recipient));
        // The exec request is the only channel request sent here, so a reply is meaningful only in
        // this phase and needs no other matching.
        if (phase != Phase::RequestingCommand) {
            debug(std::string(name) + " with no request pending, ignored");
            return;
        }
        if (success) {
            debug("exec request accepted; command running");
            // Input may flow only from here on. Until now writeInput() just collected bytes in
            // laterInput.
            phase = Phase::Running;
            startStandardInput();
            return;
        }
        debug("exec request refused");
        // No input has been sent in this phase, so eofSent is still false. The close step in
        // fail() then adds only the CLOSE.
        sendChannelEof();
        fail(CommandRefusedError("Failed to execute"));
    }

    // --- standard input ------------------------------------------------------------------

    void startStandardInput() {
        // Without any initial input, bytes written early take its place. If both exist, the
        // initial input goes first and sendStandardInput() takes up laterInput afterwards.
        if (!options.standardInput && !laterInput.empty()) {
            options.standardInput.emplace();
            options.standardInput->swap(laterInput);
        }
        // No input and empty input differ: an empty but present standardInput goes on below and
        // leads to an immediate EOF, unless the input is kept open. With none at all, an EOF goes
        // out here only if a kept-open input was already ended.
        if (!options.standardInput) {
            if (options.keepInputOpen && inputEnded && !eofSent)
                sendChannelEof();
            return;
        }
        debug("sending standard input: " + std::to_string(options.standardInput->size()) +
              " bytes");
        sendingInput = true;
        sendStandardInput();
    }

    // As much of what is left as the server's window and packet size allow; the EOF follows
    // the last piece. Called again for each WINDOW_ADJUST while some is left.
    void sendStandardInput() {
        // This reference is dead after the reset() below and must not be used past it.
        const SecretBytes& input = *options.standardInput;
        const std::uint32_t packet = std::min(remoteMaxPacket, profile::kMaxPacket);
        while (inputSent < input.size()) {
            // With 100 bytes left, a window of 40 and a packet limit of 32, this sends 32, then 8,
            // and then waits with 60 left.
            const std::size_t n =
                std::min<std::size_t>({input.size() - inputSent, remoteWindow, packet});
            if (n == 0) {
                // Returns with sendingInput still true and inputSent at the next byte, which is
                // what onWindowAdjust() needs to carry on.
                debug("standard input waits for the server's window: " +
                      std::to_string(input.size() - inputSent) + " bytes left");
                return;
            }
            // Built by hand into wiped memory, like the password request.
            SecretBytes payload(9 + n);
            // The nine leading bytes are the message number, the recipient and the data length,
            // four bytes each for the last two.
            payload[0] = kChannelData;
            putUint32(&payload[1], remoteChannel);
            putUint32(&payload[5], std::uint32_t(n));
            std::copy_n(input.begin() + std::ptrdiff_t(inputSent), n, payload.begin() + 9);
            inputSent += n;
            // Cannot go below zero, since n was limited by this same window.
            remoteWindow -= std::uint32_t(n);
            send(std::move(payload),
                 "SSH_MSG_CHANNEL_DATA recipient=" + std::to_string(remoteChannel) +
                     " length=" + std::to_string(n));
        }
        sendingInput = false;
        debug("standard input sent: " + std::to_string(inputSent) + " bytes");
        options.standardInput.reset(); // wiped here, not at the end of the call
        inputSent = 0;
        // Takes up what was written while the last piece was being sent. The swap leaves
        // laterInput empty, so the nested call does not start another round for the same bytes.
        if (!laterInput.empty()) {
            options.standardInput.emplace();
            options.standardInput->swap(laterInput);
            sendingInput = true;
            sendStandardInput();
            return;
        }
        // With keepInputOpen the stream stays open after each piece, and EOF waits until
        // endInput() has been called.
        if (!eofSent && (!options.keepInputOpen || inputEnded))
            sendChannelEof();
    }

    // The shared gate for writeInput() and endInput(). It does not ask for a running command, so
    // input can be handed over before the login is done.
    bool inputOpen() const {
        return options.keepInputOpen && !inputEnded && !eofSent && !closeSent &&
               phase != Phase::Finished;
    }

    // True means the bytes were taken, not that they were sent: they may wait for the exec reply
    // or for window.
    bool writeInput(ByteView data) {
        if (!inputOpen())
            return false;
        // Appended first even when they can go at once, so that new bytes cannot overtake older
        // ones still waiting here.
        laterInput.insert(laterInput.end(), data.begin(), data.end());
        if (phase == Phase::Running && !sendingInput) {
            options.standardInput.emplace();
            options.standardInput->swap(laterInput);
            sendingInput = true;
            sendStandardInput();
        }
        return true;
    }

    // Sends the EOF only when nothing is waiting. Otherwise inputEnded makes startStandardInput()
    // or sendStandardInput() send it behind the last byte.
    void endInput() {
        if (!inputOpen())
            return;
        inputEnded = true;
        if (phase == Phase::Running && !sendingInput && !eofSent && laterInput.empty())
            sendChannelEof();
    }

    // Reads the message number and hands the rest to one handler. Handlers that need the whole
    // payload, such as the login ones, get it with the number still in front. An Error thrown
    // while decoding is dealt with in messageReceived().
    void dispatch(ByteView payload) {
        Reader r(payload);
        const std::uint8_t number = r.byte();
        switch (number) {
        case kDisconnect: {
            const std::uint32_t reason = r.uint32();
            const std::string description = r.text();
            traceIn("SSH_MSG_DISCONNECT reason=" + std::to_string(reason) +
                    " description=" + quoted(description));
            debug("server sent DISCONNECT: connection ends");
            // Passed on without an error, so it counts as an orderly end: a running command
            // completes, while a login in progress is aborted. The transport's own end arrives
            // later and is ignored because the phase is Finished.
            endOfTransport(std::nullopt, "server sent DISCONNECT");
            return;
        }
        case kServiceAccept:
            return onServiceAccept(r);
        case kExtInfo:
            // The server may send this right after the key exchange, before it accepts the
            // service, so that phase counts too.
            if (authenticating() || phase == Phase::AwaitingServiceAccept) {
                auth.extInfo(payload);
            } else {
                traceIn("SSH_MSG_EXT_INFO");
                debug("extension info after the login, ignored");
            }
            return;
        case kGlobalRequest:
            return onGlobalRequest(r);
        case kRequestSuccess:
        case kRequestFailure:
            // This class sends no global requests itself, so nothing here waits for these replies
            // and they are only logged.
            traceIn(number == kRequestSuccess ? "SSH_MSG_REQUEST_SUCCESS"
                                              : "SSH_MSG_REQUEST_FAILURE");
            debug("keep-alive reply");
            return;
        case kChannelOpen:
            return onServerChannelOpen(r);
        case kChannelOpenConfirmation:
            return onOpenConfirmation(r);
        case kChannelOpenFailure:
            return onOpenFailure(r);
        case kChannelWindowAdjust:
            return onWindowAdjust(r);
        case kChannelData:
            return onData(r, false);
        case kChannelExtendedData:
            return onData(r, true);
        case kChannelEof:
            return onEof(r);
        case kChannelClose:
            return onClose(r);
        case kChannelRequest:
            return onChannelRequest(r);
        case kChannelSuccess:
            return onChannelReply(r, true);
        case kChannelFailure:
            return onChannelReply(r, false);
        default:
            // The range that SSH sets aside for user authentication. Some numbers in it mean
            // different things for different login methods, so Userauth has to interpret them.
            if (number >= 50 && number <= 79)
                return onUserauthMessage(payload);
            traceIn("message " + std::to_string(number) +
                    " length=" + std::to_string(payload.size()));
            debug("unknown messageId: " + std::to_string(number));
            return;
        }
    }

    void endOfTransport(const std::optional<Error>& error, const std::string& how) {
        if (phase == Phase::Finished)
            return;
        // Must come before any fail() or complete() below, so that their close step sends nothing
        // on the dead connection.
        transportGone = true;
        const std::string cause = error ? how + ": " + error->text() : how;
        debug("connection ended (" + std::string(phaseName(phase)) + "): " + cause);
        // Before the login is done, a failed link and a clean close are treated alike. After it, a
        // clean close completes the call only once the command was accepted; until then it is a
        // ConnectionStateError.
        switch (phase) {
        case Phase::Handshaking:
        case Phase::AwaitingServiceAccept:
        case Phase::AwaitingPassword:
        case Phase::AuthPassword:
        case Phase::AuthNone:
        case Phase::AuthPublicKey:
        case Phase::AwaitingSignature:
        case Phase::AuthKeyboardInteractive:
            abortBeforeAuthentication(cause);
            return;
        case Phase::OpeningChannel:
        case Phase::RequestingCommand:
        case Phase::Running:
        case Phase::Lingering:
            // A broken link or an attacker: what arrived before proves nothing about the
            // command's end, so the call fails with the transport's own failure.
            if (error) {
                fail(*error);
                return;
            }
            if (phase == Phase::OpeningChannel)
                fail(ConnectionStateError("Connection closed while opening the session channel"));
            else if (phase == Phase::RequestingCommand)
                fail(
                    ConnectionStateError("Connection closed before the exec request was answered"));
            else
                complete("connection ended");
            return;
        case Phase::Finished:
            return;
        }
    }
};

Session::Session(Options options) : _impl(std::make_unique<Impl>(std::move(options))) {}

// Defined here and not in the header because destroying the unique_ptr needs the complete Impl
// type.
Session::~Session() = default;

// Goes straight to Userauth whatever the phase is. No steps are drained here, so this call by
// itself queues no event.
void Session::setKeys(std::vector<AuthKey> keys) {
    _impl->auth.addKeys(std::move(keys));
}

// Only the first call has an effect. The session id is copied, so the caller's view need not
// outlive the call.
void Session::transportReady(ByteView sessionId) {
    Impl& s = *_impl;
    if (s.phase != Phase::Handshaking)
        return;
    s.sessionId.assign(sessionId.begin(), sessionId.end());
    s.debug("transport ready");
    s.debug("requesting service \"ssh-userauth\"");
    s.phase = Phase::AwaitingServiceAccept;
    s.send(Writer(kServiceRequest).string(kUserauthService),
           "SSH_MSG_SERVICE_REQUEST service=ssh-userauth");
}

void Session::messageReceived(ByteView payload) {
    Impl& s = *_impl;
    if (s.phase == Phase::Finished)
        return;
    try {
        s.dispatch(payload);
    } catch (const Error& e) {
        // Undecodable: the connection and the call end here.
        s.debug(std::string("undecodable message: ") + e.what());
        // Before the login is done the cause stays in the log and the caller sees the fixed abort
        // text; afterwards a ProtocolError carries the message.
        if (s.beforeAuthentication())
            s.abortBeforeAuthentication(e.text());
        else
            s.fail(ProtocolError(e.message()));
    }
}

// An answer that comes too late, for instance after a timeout ended the call, is dropped by the
// phase check. An empty optional is passed on, and Userauth decides what follows from it.
void Session::passwordAnswered(std::optional<SecretBytes> password) {
    Impl& s = *_impl;
    if (s.phase != Phase::AwaitingPassword)
        return;
    s.auth.passwordAnswered(std::move(password));
    s.drainAuth();
}

// Works like passwordAnswered(): the phase check drops late signatures, and drainAuth() queues
// whatever the login needs next.
void Session::signatureAnswered(std::optional<Bytes> signature, const std::string& whyNot) {
    Impl& s = *_impl;
    if (s.phase != Phase::AwaitingSignature)
        return;
    s.auth.signatureAnswered(std::move(signature), whyNot);
    s.drainAuth();
}

// Ends the call at once, unlike passwordAnswered() with no password, which lets the login machine
// decide. It also serves a signature that is being waited for.
void Session::passwordFailed(const std::string& cause) {
    Impl& s = *_impl;
    if (s.phase != Phase::AwaitingPassword && s.phase != Phase::AwaitingSignature)
        return;
    s.abortBeforeAuthentication("password source failed: " + cause);
}

// No error means the connection was closed in an orderly way; for a running command that is the
// difference between completing and failing.
void Session::transportEnded(const std::optional<Error>& error) {
    _impl->endOfTransport(error, error ? "transport failed" : "transport closed");
}

void Session::sendFailed(const Error& error) {
    Impl& s = *_impl;
    // Set even when the call is already finished. In the other cases it keeps a following close
    // step from queueing more messages.
    s.transportGone = true;
    if (s.phase == Phase::Finished) {
        // The close step's EOF/CLOSE to a connection that is already gone.
        s.debug(std::string("send during close failed, ignored: ") + error.what());
        return;
    }
    s.debug(std::string("send failed: ") + error.what());
    // The first two tests leave OpeningChannel and RequestingCommand for the last branch, where no
    // command output could be lost by failing at once.
    if (s.beforeAuthentication())
        s.abortBeforeAuthentication(error.text());
    else if (s.phase == Phase::Running || s.phase == Phase::Lingering)
        // The transport has ended; its Ended event follows and says whether a failure ended
        // it (the call fails) or the server closed (the call completes).
        s.debug("waiting for the transport's end");
    else
        s.fail(ConnectionStateError(error.message()));
}

void Session::timedOut() {
    Impl& s = *_impl;
    if (s.phase == Phase::Finished)
        return;
    const std::string what = phaseName(s.phase);
    if (s.beforeAuthentication()) {
        s.abortBeforeAuthentication("timed out while " + what);
        return;
    }
    // The command has already sent its EOF in this phase, so running out of time completes the
    // call with what is known instead of failing it.
    if (s.phase == Phase::Lingering) {
        s.complete("linger over");
        return;
    }
    s.fail(TimeoutError("No answer from the server while " + what));
}

bool Session::writeInput(ByteView data) {
    return _impl->writeInput(data);
}

void Session::endInput() {
    _impl->endInput();
}

// Limits the command as a whole. Unlike timedOut() it makes no exception for the login: in any
// phase but Lingering and Finished the call fails with TimeoutError.
void Session::commandBoundReached(std::chrono::milliseconds bound) {
    Impl& s = *_impl;
    if (s.phase == Phase::Finished)
        return;
    if (s.phase == Phase::Lingering) {
        s.complete("linger over");
        return;
    }
    s.fail(TimeoutError("The command did not end within " + std::to_string(bound.count()) + " ms"));
}

void Session::lingerExpired() {
    Impl& s = *_impl;
    // The timer may fire after the server's CLOSE has completed the call; it then has no effect.
    if (s.phase != Phase::Lingering)
        return;
    s.complete("no channel close from the server in time");
}

// Hands over the oldest event, or nothing when the queue is empty. It must be emptied after the
// call has finished too, because the last messages and the request to close the transport are
// still waiting in it.
std::optional<SessionEvent> Session::pollEvent() {
    if (_impl->events.empty())
        return std::nullopt;
    SessionEvent e = std::move(_impl->events.front());
    _impl->events.pop_front();
    return e;
}

Session::Phase Session::phase() const {
    return _impl->phase;
}
bool Session::finished() const {
    // True as soon as the outcome is fixed, even while the closing events are still queued.
    return _impl->phase == Phase::Finished;
}
bool Session::authenticated() const {
    return _impl->authenticated;
}
// The reference points into this session and is valid only as long as the session lives.
const SessionResult& Session::result() const {
    return _impl->result;
}
// Null unless fail() ended the call. A completed call leaves it null even when the result says
// that the connection was lost.
std::exception_ptr Session::failure() const {
    return _impl->failure;
}

} // namespace sshclock::ssh
