#pragma once

// runRemoteCommand: one SSH connection per call. Connect, check the host key, log in (by
// default with the password, then "none"; with keys or the agent as LoginOptions says), run one
// command on a session channel, wait for its end, close.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "bytes.h"
#include "error.h"
#include "profile.h"

namespace sshclock {

// Yields the password when the server is ready for the login; asked at most once per call.
// No value skips the password method.
using PasswordSource = std::function<QCoro::Task<std::optional<QString>>()>;

// How the command ended, as far as the server said (see ssh::CommandEnd).
enum class CommandEnd {
    ExitStatus,     // "exit-status" arrived (exitStatus holds it)
    ExitSignal,     // "exit-signal" arrived (exitSignal holds it)
    ChannelEnd,     // the server's CLOSE of the channel, without either
    EofOnly,        // the server's EOF, then the connection's end or the linger's, without CLOSE:
                    // a stream cut after the EOF, so the command's outcome is unknown
    ConnectionLost, // the connection closed before any of them: the command's outcome is unknown
};

struct RemoteCommandResult {
    // stdout and stderr in arrival order (empty with a sink); without a sink only the first
    // ssh::profile::kMaxCollectedOutput bytes (1 MiB) are kept.
    QByteArray output;
    std::optional<int> exitStatus; // when the server sent "exit-status"
    std::optional<QString> exitSignal = {};
    quint64 outputBytes = 0; // every output byte that arrived, kept or not
    CommandEnd end = CommandEnd::ConnectionLost;
};

// The command may or may not have run to its end: it was killed by a signal, or the stream
// ended (cut, reset, timed out) before the server said how it ended.
SSHCLOCK_ERROR_KIND(OutcomeUnknownError);

// The one rule for "the server confirmed it", for every caller of runRemoteCommand:
//   true:   exit status 0; or, from a server that sends no exit status at all, its CLOSE of the
//           channel (like every message after the key exchange, under the MAC)
//   false:  a non-zero exit status (result.exitStatus): the command ran and failed
//   throws OutcomeUnknownError for anything else: an exit signal ("<command> ended by signal
//           NAME; <unknown>"), an EOF followed by the connection's end, a reset or the linger's
//           end, or a connection lost before any of them ("Connection lost …; <unknown>").
// `command` names the command ("date"); `unknown` says what is not known ("whether the
// server's time was set is unknown"). Server text in the message is reduced to [A-Za-z0-9_].
bool serverConfirmedSuccess(const RemoteCommandResult& result, std::string_view command,
                            std::string_view unknown);

class RemoteCommandControl;

// Yields the passphrase of an encrypted key file (its path given), when the server has
// accepted the key; asked at most once per file and call. No value skips the key.
using PassphraseSource = std::function<QCoro::Task<std::optional<QString>>(QString keyFile)>;

// How to log in besides the password. Left as it is (no key file, no agent), a call sends
// exactly the requests it always did: the password, then "none".
struct LoginOptions {
    // Private key files, tried in this order (OpenSSH's -i / IdentityFile): openssh-key-v1
    // (encrypted or not) or PEM / PKCS#8. A file that cannot be read, or that others may read
    // (group or world permission bits), fails the call before it connects (KeyFileError).
    // Only the key files' own text is read: an encrypted PEM file needs its "FILE.pub" beside
    // it, or its passphrase before the connect.
    QStringList identityFiles;
    // Also try the keys of the ssh-agent at agentSocket (empty: $SSH_AUTH_SOCK), after the
    // files. Never used unless set.
    bool useAgent = false;
    QString agentSocket;
    PassphraseSource passphraseSource;
    // The server's MaxAuthTries as far as the client can guess (OpenSSH's default): keys stop
    // one short of it, so that the password still has its try.
    int maxAuthTries = 6;

    bool usesKeys() const { return !identityFiles.isEmpty() || useAgent; }
};

struct RemoteCommandOptions {
    // The known_hosts file; empty means the app's own store under AppDataLocation.
    QString knownHostsPath;
    ssh::profile::Timeouts timeouts;
    // Where "debug: " and "trace: " lines go; by default they are written as log lines.
    std::function<void(const QString&)> debugSink;
    std::function<void(const QString&)> traceSink;
    bool debug = true;
    bool trace = true;
    // When set, stdout and stderr data are handed here in arrival order as they arrive (the
    // view is valid during the call only) and RemoteCommandResult::output stays empty: for
    // outputs of any size in bounded memory. A sshclock::Error thrown here ends the call
    // (channel closed) and runRemoteCommand throws it.
    std::function<void(QByteArrayView)> outputSink;

    // --- For callers that time the server's replies or feed the command (the clock probe,
    // sudo). A call that sets none of these sends exactly the bytes it always did and sets no
    // socket option.

    // Sets TCP_NODELAY on the socket, and (Linux) TCP_QUICKACK after the connect and again
    // after every read from the kernel (until RemoteCommandControl::delayAcks), since the
    // kernel clears it: neither our small writes
    // nor our ACKs wait (a small reply from sshd can otherwise sit ~40 ms behind our delayed
    // ACK). Each flight also goes to the kernel at once rather than on the event loop's next
    // turn.
    bool lowLatency = false;
    // Each piece of stdout and stderr with the moment its bytes arrived (steady_clock): with
    // lowLatency on Linux the kernel's receive time of the newest of the bytes read in that
    // pass (SO_TIMESTAMPNS), so that a busy event loop does not make replies look late;
    // otherwise when Qt read them from the kernel (taken in readyRead; bytes read from Qt in
    // one pass share the latest such moment). The times never precede the arrival. Called like
    // outputSink: in arrival order, during the call, the view valid for
    // the call only; RemoteCommandResult::output then stays empty, and a sshclock::Error
    // thrown here ends the call. With both set, outputSink gets each piece first, then this.
    std::function<void(QByteArrayView data, std::chrono::steady_clock::time_point arrived)>
        timedOutputSink;
    // Written to the command's standard input once the server has accepted the exec request
    // (CHANNEL_SUCCESS), within the server's window and maximum packet size (waiting for its
    // WINDOW_ADJUST when needed), and followed by CHANNEL_EOF; an empty value sends the EOF
    // alone. It may hold a password (sudo -S): wiped when freed, and debug and trace lines
    // show its length only. Unset: nothing is written and EOF comes only with the close.
    std::optional<ssh::SecretBytes> standardInput;
    // Keeps the command's standard input open after standardInput: the caller writes more with
    // RemoteCommandControl::writeInput while the command runs and ends it with endInput (or
    // the call's end closes the channel). For a command that answers line by line.
    bool keepInputOpen = false;
    // Called for each answered keep-alive (the timer's or RemoteCommandControl::sendKeepAlive's)
    // with the time from its send (taken just before the write) to the arrival of the answer
    // (as for timedOutputSink), both on steady_clock; called
    // when the driver reads the answer, before that read's output reaches the sinks. Must not
    // throw.
    std::function<void(std::chrono::nanoseconds roundTrip)> keepAliveRoundTrip;
    // Reaches into the call while it runs; see RemoteCommandControl.
    std::shared_ptr<RemoteCommandControl> control;
    // Key files and the agent. With keys, the login tries "none", publickey with each key,
    // then keyboard-interactive and password with the password source's answer (asked only
    // then); the source's answer is also what sudo gets from callers that need it.
    LoginOptions login;
    // Awaited once, when the login has succeeded and before the session channel is opened
    // (nothing has run on the server yet); what it returns is held until the call ends. A
    // scheduler of many calls lets only a few at a time past this point (fleet::ReadingTurns).
    // The wait counts against no bound of this call; a sshclock::Error thrown from it ends the
    // call with that error.
    std::function<QCoro::Task<std::shared_ptr<void>>()> beforeCommand;
};

// Made by the caller, handed in RemoteCommandOptions::control, and used while the call runs
// (from its callbacks or from another coroutine on the same event loop). One call at a time.
class RemoteCommandControl {
public:
    // Sends one keep-alive request now, in a write of its own; its answer is timed for
    // RemoteCommandOptions::keepAliveRoundTrip. Only after authentication and before the call
    // ends: returns false otherwise, and nothing is sent.
    bool sendKeepAlive() { return _sendKeepAlive ? _sendKeepAlive() : false; }
    // With RemoteCommandOptions::keepInputOpen: more bytes for the command's standard input,
    // written after what went before (at once when called from the call's own callbacks, else
    // on the driver's next pass); endInput sends the EOF after them. False, nothing sent, when
    // the input is already ended or no call is attached.
    bool writeInput(QByteArrayView data) { return _writeInput ? _writeInput(data) : false; }
    void endInput() {
        if (_endInput)
            _endInput();
    }
    // With RemoteCommandOptions::lowLatency: from now on the kernel's own delayed ACKs again,
    // TCP_QUICKACK no longer set after each read. An ACK then mostly rides on the next packet
    // we send instead of going alone: on a slow link that passes packets in order, every lone
    // ACK can hold up the request line sent behind it. False when no call is attached.
    bool delayAcks() { return _delayAcks ? (_delayAcks(), true) : false; }
    // The least round trip the kernel has measured on the connection's TCP path, in ns
    // (ssh::tcpMinRoundTripNs: the network's share alone, however busy the server is); −1 when
    // not known (no call attached, no connection yet, a system that does not say).
    std::int64_t pathRoundTripNs() const { return _pathRoundTrip ? _pathRoundTrip() : -1; }

    // The operator gave up waiting (取消): the call running now hangs up at once, and every
    // later call handed this control ends before it connects. A call cut off after its command
    // was sent throws ConnectionError("Cancelled") like a broken connection (the command's
    // outcome is unknown), one cut off before it fails to connect or log in. For the many
    // calls of one action (the clock probe's) one cancel ends them all.
    void cancel() {
        _cancelled = true;
        if (_cancel)
            _cancel();
    }
    bool cancelled() const { return _cancelled; }

    // runRemoteCommand's side: attached for the call's duration, detached at its end.
    void attach(std::function<bool()> sendKeepAlive, std::function<void()> cancel = {},
                std::function<bool(QByteArrayView)> writeInput = {},
                std::function<void()> endInput = {}, std::function<void()> delayAcks = {},
                std::function<std::int64_t()> pathRoundTrip = {}) {
        _sendKeepAlive = std::move(sendKeepAlive);
        _cancel = std::move(cancel);
        _writeInput = std::move(writeInput);
        _endInput = std::move(endInput);
        _delayAcks = std::move(delayAcks);
        _pathRoundTrip = std::move(pathRoundTrip);
    }
    void detach() {
        _sendKeepAlive = {};
        _cancel = {};
        _writeInput = {};
        _endInput = {};
        _delayAcks = {};
        _pathRoundTrip = {};
    }

private:
    std::function<bool()> _sendKeepAlive;
    std::function<void()> _cancel;
    bool _cancelled = false;
    std::function<bool(QByteArrayView)> _writeInput;
    std::function<void()> _endInput;
    std::function<void()> _delayAcks;
    std::function<std::int64_t()> _pathRoundTrip;
};

// The UTF-8 bytes of `text` in wiped memory (the UTF-8 copy made on the way is wiped too), for
// RemoteCommandOptions::standardInput. For sudo -S: `in = secretUtf8(password);
// in.push_back('\n');` (not secretUtf8(password + '\n'), whose temporary is not wiped).
ssh::SecretBytes secretUtf8(const QString& text);

// Overwrites the text's characters when this is the only copy of them (a password source's
// fresh answer), then empties it. The driver does so with every answer once it has the bytes.
void wipeText(QString& text);

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command);

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command,
                                                  RemoteCommandOptions options);

} // namespace sshclock
