// The Qt driver of one runRemoteCommand call: RemoteCommandDriver owns the socket, the timers
// and the waits, and moves bytes and events between the socket, the transport, the session
// and the known-host store. All protocol decisions are made in Transport and Session.
//
// run() is the whole call, in named steps:
//   connect()           the TCP connect (and the name lookup), within the handshake bound,
//                       which counts from here;
//   pump()              one pass: readSocket() (socket -> transport, or the socket's end),
//                       flush() after every transport call (what it queued goes out in one
//                       write: one write per flight), drainTransport() (Ready, Message,
//                       CheckHostKey, Ended to the session and the host-key store) and after
//                       each of its events drainSession() (SendMessage, AskPassword, keep-alive,
//                       linger, CloseTransport);
//   waitForPhaseBound() waits for the socket, the keep-alive timer or the bound of the
//                       session's current phase (profile::Timeouts), and feeds timedOut() or
//                       lingerExpired() to the session when that bound runs out;
//   close()             once the session has finished: let the last bytes go, hang up;
//   result()            the outcome, or the failure rethrown with its cause (a changed host
//                       key as HostKeyChangedError, a key that could not be saved as
//                       HostKeyError).
// The waits inside a pass are the password source and the signer (LoginKeys: a passphrase, the
// agent; neither's time counts against the handshake bound) and the known-host check. Key files
// are read, and the agent's keys listed, before the connect (LoginKeys::load()).
//
// The options for callers that time replies live in few places: lowLatency in
// setLowLatency() (before the first flight), armQuickAck() (on every read from the kernel until
// RemoteCommandControl::delayAcks reaches delayAcksNow(); right after
// Qt's read from the kernel) and flush() (hands each flight to the kernel at once instead of
// on the event loop's next turn). With lowLatency on Linux, Qt leaves the bytes in the kernel
// and readStamped() reads them with their kernel receive time; otherwise each readyRead notes
// the time (_arrivedAt). readSocket() gives that time to the bytes it reads (_readAt) for
// timedOutputSink and for the keep-alive answers they brought (reportKeepAliveReplies());
// sendKeepAlive() notes each keep-alive's send time;
// RemoteCommandControl reaches sendKeepAliveNow(). standardInput is the session's to send.

#include "remote_command.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>

#if defined(Q_OS_LINUX) || defined(__linux__)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/crypto.h>

#include "known_hosts_store.h"
#include "log.h"
#include "login_keys.h"
#include "session.h"
#include "ssh_errors.h"
#include "tcp_path.h"
#include "transport.h"

namespace sshclock {

namespace {

using namespace std::chrono_literals;
using ssh::Session;

// Callers that time replies (lowLatency) get the kernel's receive times (Linux).
bool kernelStampsWanted(bool lowLatency) {
#ifdef __linux__
    return lowLatency && !qEnvironmentVariableIsSet("SSHCLOCK_NO_KERNEL_STAMPS");
#else
    (void)lowLatency;
    return false;
#endif
}

// The most read from the socket in one pass of the loop.
constexpr qint64 kMaxRead = 1 << 20;

// Something worth a look happened (bytes, socket end, keep-alive tick): the loop waits on
// this one signal with the bound of its phase.
// It signals once per wait: QCoro's signal awaiter is resumed through a queued call that
// refers to the awaiter itself, so a second emission queued before the first is delivered
// would reach an awaiter that is gone (a crash under a fast stream of reads). Every pass
// clears `pending` before it may wait again. For the same reason a wait's bound is a timer
// of the driver's that wakes this (the driver's _phaseTimer), never QCoro's own timeout: that
// timeout resumes the wait directly, and an emission queued in the same event-loop turn
// would then resume a wait that is over.
class Waker : public QObject {
    Q_OBJECT
public:
    bool pending = false;
    void wake() {
        if (pending)
            return;
        pending = true;
        Q_EMIT woken();
    }
Q_SIGNALS:
    void woken();
};

// Tells a TCP reset from an orderly close. Qt reports both as "remote host closed" and closes
// its descriptor at once, so a duplicate of the descriptor keeps the socket for a look at its
// TCP state: CLOSE after a reset, CLOSE_WAIT after the server's FIN. The duplicate is closed
// before the client closes its side, so nothing changes on the wire.
class ResetProbe {
public:
    ResetProbe() = default;
    ResetProbe(const ResetProbe&) = delete;
    ResetProbe& operator=(const ResetProbe&) = delete;
    ~ResetProbe() { release(); }

    void attach(qintptr descriptor) {
#ifdef __linux__
        if (descriptor >= 0)
            _fd = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
#else
        (void)descriptor;
#endif
    }
    bool resetSeen() const {
#ifdef __linux__
        tcp_info info{};
        socklen_t len = sizeof info;
        return _fd >= 0 && ::getsockopt(_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
               info.tcpi_state == TCP_CLOSE;
#else
        return false;
#endif
    }
    void release() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
};

ssh::LogSinks makeSinks(const RemoteCommandOptions& options) {
    ssh::LogSinks sinks;
    if (options.debug) {
        if (options.debugSink) {
            auto sink = options.debugSink;
            sinks.debug = [sink](const std::string& line) { sink(QString::fromStdString(line)); };
        } else {
            sinks.debug = [](const std::string& line) { logLine("debug: " + line); };
        }
    }
    if (options.trace) {
        if (options.traceSink) {
            auto sink = options.traceSink;
            sinks.trace = [sink](const std::string& line) { sink(QString::fromStdString(line)); };
        } else {
            sinks.trace = [](const std::string& line) { logLine("trace: " + line); };
        }
    }
    return sinks;
}

[[noreturn]] void throwSocketError(const QString& text, const QString& host, qint64 port,
                                   Cause cause = Cause::Unspecified) {
    throw ssh::SocketException(
        QStringLiteral("%1, address = %2, port = %3").arg(text, host).arg(port).toStdString(),
        cause);
}

Cause causeOfConnectFailure(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return Cause::ConnectionRefused;
    case QAbstractSocket::HostNotFoundError:
        return Cause::NameNotResolved;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::NetworkError:
        return Cause::HostUnreachable;
    default:
        return Cause::Unspecified;
    }
}

// Why the transport ended before authentication, as far as its failure tells.
Cause causeOfTransportEnd(const std::optional<Error>& error) {
    if (!error)
        return Cause::ServerClosed;
    if (error->kind() == "NegotiationError")
        return Cause::NoCommonAlgorithm;
    if (error->kind() == "HostKeyError" && error->message() == "Hostkey verification failed")
        return Cause::HostKeyRefused;
    if (error->kind() == "ConnectionError")
        return Cause::ConnectionLost;
    return Cause::Unspecified;
}

std::string peerName(const QString& host, qint64 port) {
    return host.toStdString() + ":" + std::to_string(port);
}

// One call. It lives in runRemoteCommand's frame for the whole call, so its member coroutines
// may use `this` across their waits.
class RemoteCommandDriver {
public:
    RemoteCommandDriver(QString host, qint64 port, QString username, PasswordSource passwordSource,
                        QString command, RemoteCommandOptions options);

    ~RemoteCommandDriver();
    RemoteCommandDriver(const RemoteCommandDriver&) = delete;
    RemoteCommandDriver& operator=(const RemoteCommandDriver&) = delete;

    QCoro::Task<RemoteCommandResult> run();

private:
    // The steps of run(), in order.
    QCoro::Task<void> connect();
    void startHandshake();
    QCoro::Task<void> pump();
    QCoro::Task<void> waitForPhaseBound();
    QCoro::Task<void> close();
    RemoteCommandResult result() const;

    // Parts of a pass.
    void readSocket();
    qint64 readStamped(std::span<std::uint8_t> space);
    void flush();
    QCoro::Task<void> drainTransport();
    QCoro::Task<void> drainSession();
    QCoro::Task<void> answerPassword();
    QCoro::Task<void> answerSignature(std::size_t key, std::string algorithm,
                                      ssh::SecretBytes data);
    QCoro::Task<void> checkHostKey(ssh::Bytes hostKey);
    void sendKeepAlive();
    bool sendKeepAliveNow();
    bool writeInputNow(QByteArrayView data);
    void endInputNow();
    void setLowLatency();
    bool armQuickAck();
    void delayAcksNow();
    bool enableKernelStamps();
    void reportKeepAliveReplies(std::uint32_t pendingBefore);
    void noteEarlyEnd(Cause cause);
    void cancel();
    bool cancelIfAsked();

    // When the wait of the current phase runs out, on _clock; lingering is set for the
    // linger bound (its end is not a failure).
    struct Bound {
        qint64 deadline = 0;
        bool lingering = false;
        bool overall = false; // the command's overall bound, not the phase's
    };
    Bound phaseBound(qint64 now);
    Bound phaseBoundOf(Session::Phase phase) const;

    void debug(const std::string& line) const {
        if (_log.debug)
            _log.debug(line);
    }

    Session::Options sessionOptions(const QString& username, const QString& command,
                                    RemoteCommandOptions& options);

    const QString _host;
    const qint64 _port;
    const std::string _peer;
    PasswordSource _passwordSource;
    const ssh::LogSinks _log;
    const ssh::profile::Timeouts _bounds;
    const bool _lowLatency;
    bool _quickAcks = true; // TCP_QUICKACK after each read (lowLatency until delayAcks)
    std::function<void(std::chrono::nanoseconds)> _keepAliveRoundTrip;
    std::shared_ptr<RemoteCommandControl> _control;
    std::function<QCoro::Task<std::shared_ptr<void>>()> _beforeCommand;
    std::shared_ptr<void> _commandTurn; // what _beforeCommand handed back, held to the end

    QTcpSocket _socket;
    Waker _waker;
    ResetProbe _resetProbe;
    ssh::Transport _transport;
    Session _session;
    LoginKeys _keys;
    ssh::KnownHostsStore _store;
    QTimer _keepAlive;
    // The current wait's phase bound (waitForPhaseBound): it only wakes the loop.
    QTimer _phaseTimer;

    // Times on _clock, in ms since the TCP connect began.
    QElapsedTimer _clock;
    qint64 _handshakeStart = 0; // moved on by the time spent waiting for the password source
    qint64 _phaseStart = 0;
    qint64 _lastByte = 0;
    qint64 _execStart = -1; // when the exec request's phase was first seen
    Session::Phase _lastPhase = Session::Phase::Handshaking;
    bool _socketEndFed = false;
    // lowLatency on Linux: Qt leaves the socket's bytes in the kernel (unbuffered) and each
    // read takes the kernel's receive time with them (SO_TIMESTAMPNS), see readStamped().
    bool _kernelStamps = false;
    bool _cancelAsked = false; // RemoteCommandControl::cancel()
    bool _cancelFed = false;
    bool _serverReset = false; // the socket's end was a TCP reset
    // Set when the known-host record of a new host could not be written: the refusal is
    // then reported as that, not as the usual pre-authentication error.
    std::string _hostKeyNotSaved;
    Cause _hostKeyNotSavedCause = Cause::HostKeyRefused;
    bool _anyByte = false; // the server sent something
    // What ended the connection before authentication, for the error's cause; and the
    // recorded key a changed host key differs from (checkHostKey()).
    Cause _earlyEnd = Cause::Unspecified;
    std::optional<ssh::HostKeyChange> _hostKeyChange;
    // When Qt last read from the kernel (the latest readyRead); when the bytes of the current
    // pass got there (the arrival time of their output); and when each unanswered keep-alive
    // went out, oldest first (servers answer them in order).
    std::optional<std::chrono::steady_clock::time_point> _arrivedAt;
    std::chrono::steady_clock::time_point _readAt;
    std::deque<std::chrono::steady_clock::time_point> _keepAlivesSent;
};

RemoteCommandDriver::RemoteCommandDriver(QString host, qint64 port, QString username,
                                         PasswordSource passwordSource, QString command,
                                         RemoteCommandOptions options)
    : _host(std::move(host)), _port(port), _peer(peerName(_host, port)),
      _passwordSource(std::move(passwordSource)), _log(makeSinks(options)),
      _bounds(options.timeouts), _lowLatency(options.lowLatency),
      _keepAliveRoundTrip(std::move(options.keepAliveRoundTrip)),
      _control(std::move(options.control)), _beforeCommand(std::move(options.beforeCommand)),
      // Every Message event is handed to the session before the socket is read again.
      _transport(ssh::Transport::Options{_peer, _log, /*borrowMessages=*/true}),
      _session(sessionOptions(username, command, options)),
      _keys(std::move(options.login), _log, options.timeouts.handshake),
      _store(options.knownHostsPath) {
    _lastPhase = _session.phase();
    if (_control)
        _control->attach([this] { return sendKeepAliveNow(); }, [this] { cancel(); },
                         [this](QByteArrayView data) { return writeInputNow(data); },
                         [this] { endInputNow(); }, [this] { delayAcksNow(); },
                         [this] {
                             return _socket.state() == QAbstractSocket::ConnectedState
                                        ? ssh::tcpMinRoundTripNs(int(_socket.socketDescriptor()))
                                        : std::int64_t(-1);
                         });
}

// RemoteCommandControl::cancel: a connect under way is dropped at once; after it, the next
// wait ends the transport (cancelIfAsked()).
void RemoteCommandDriver::cancel() {
    _cancelAsked = true;
    if (_socket.state() == QAbstractSocket::HostLookupState ||
        _socket.state() == QAbstractSocket::ConnectingState)
        _socket.abort();
    _waker.wake();
}

RemoteCommandDriver::~RemoteCommandDriver() {
    if (_control)
        _control->detach();
}

Session::Options RemoteCommandDriver::sessionOptions(const QString& username,
                                                     const QString& command,
                                                     RemoteCommandOptions& options) {
    Session::Options o{username.toStdString(), command.toStdString(), _peer, _log};
    if (options.outputSink && !options.timedOutputSink) {
        o.output = [sink = std::move(options.outputSink)](ssh::ByteView data) {
            sink(
                QByteArrayView(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())));
        };
    } else if (options.timedOutputSink) {
        o.output = [this, sink = std::move(options.outputSink),
                    timed = std::move(options.timedOutputSink)](ssh::ByteView data) {
            const QByteArrayView piece(reinterpret_cast<const char*>(data.data()),
                                       qsizetype(data.size()));
            if (sink)
                sink(piece);
            timed(piece, _readAt);
        };
    }
    o.standardInput = std::move(options.standardInput);
    o.keepInputOpen = options.keepInputOpen;
    o.keyMode = options.login.usesKeys();
    o.maxAuthTries = options.login.maxAuthTries;
    return o;
}

QCoro::Task<RemoteCommandResult> RemoteCommandDriver::run() {
    // Key files are read (and refused) before anything goes to the server.
    co_await _keys.load();
    _session.setKeys(_keys.keys());
    co_await connect();
    startHandshake();
    while (!_session.finished()) {
        co_await pump();
        if (_session.finished())
            break;
        co_await waitForPhaseBound();
    }
    co_await close();
    co_return result();
}

// 1. Connect. The handshake bound (OpenSSH's ConnectTimeout) starts here and covers the TCP
// connect too: an address that swallows the SYN (a firewall's DROP, a listener whose backlog
// is full) would otherwise keep the call for the system's minutes of SYN retries.
QCoro::Task<void> RemoteCommandDriver::connect() {
    if (_port < 0 || _port > 65535) {
        debug("port " + std::to_string(_port) + " is out of range; not connecting");
        throwSocketError(QStringLiteral("Invalid port number"), _host, _port);
    }
    if (_control && _control->cancelled()) {
        debug("cancelled before connecting");
        throwSocketError(QStringLiteral("Cancelled"), _host, _port);
    }
    debug("connecting to " + _peer);
    // QCoro's connectToHost() with no time limit never resumes when the connect fails, so
    // the wait is ours: until the socket is connected or has given up.
    QObject::connect(&_socket, &QTcpSocket::connected, &_waker, [this] { _waker.wake(); });
    QObject::connect(&_socket, &QTcpSocket::errorOccurred, &_waker,
                     [this](QAbstractSocket::SocketError) { _waker.wake(); });
    // The timer's own word ends the wait (a coarse timer may fire a little early by _clock).
    bool timedOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &_waker, [this, &timedOut] {
        timedOut = true;
        _waker.wake();
    });
    _clock.start();
    _handshakeStart = 0;
    bound.start(_bounds.handshake);
    _socket.connectToHost(_host, quint16(_port),
                          kernelStampsWanted(_lowLatency)
                              ? QIODevice::ReadWrite | QIODevice::Unbuffered
                              : QIODevice::ReadWrite);
    while (_socket.state() == QAbstractSocket::HostLookupState ||
           _socket.state() == QAbstractSocket::ConnectingState) {
        if (timedOut) {
            _socket.abort();
            break;
        }
        _waker.pending = false;
        co_await qCoro(&_waker, &Waker::woken);
    }
    bound.stop();
    QObject::disconnect(&_socket, nullptr, &_waker, nullptr);
    if (_socket.state() != QAbstractSocket::ConnectedState) {
        if (timedOut && !_cancelAsked) {
            debug("connect timed out after " + std::to_string(_bounds.handshake.count()) + " ms");
            throwSocketError(QStringLiteral("Connection timed out"), _host, _port,
                             Cause::HostUnreachable);
        }
        const QString text = _cancelAsked ? QStringLiteral("Cancelled") : _socket.errorString();
        debug("connect failed: " + text.toStdString());
        throwSocketError(text, _host, _port, causeOfConnectFailure(_socket.error()));
    }
    debug("connected to " + _peer);
    _resetProbe.attach(_socket.socketDescriptor());
    if (kernelStampsWanted(_lowLatency))
        _kernelStamps = enableKernelStamps();
}

// After the connect: watch the socket and the keep-alive timer, start the handshake bound
// and send the first flight (identification line and KEXINIT).
void RemoteCommandDriver::startHandshake() {
    QObject::connect(&_socket, &QTcpSocket::readyRead, &_waker, [this] {
        // Qt has just read from the kernel: the bytes' arrival time, and the moment to ask for
        // quick ACKs again. The pass that reads them runs after a turn of the event loop.
        _arrivedAt = std::chrono::steady_clock::now();
        if (_lowLatency && _quickAcks)
            armQuickAck();
        _waker.wake();
    });
    QObject::connect(&_socket, &QTcpSocket::disconnected, &_waker, [this] { _waker.wake(); });
    QObject::connect(&_socket, &QTcpSocket::errorOccurred, &_waker,
                     [this](QAbstractSocket::SocketError) { _waker.wake(); });

    _keepAlive.setInterval(ssh::profile::kKeepAliveInterval);
    _phaseTimer.setSingleShot(true);
    QObject::connect(&_phaseTimer, &QTimer::timeout, &_waker, [this] { _waker.wake(); });
    QObject::connect(&_keepAlive, &QTimer::timeout, &_waker, [this] {
        if (_transport.ended())
            return;
        sendKeepAlive();
        _waker.wake();
    });

    if (_lowLatency)
        setLowLatency();

    // The handshake bound runs on from the connect's start (_handshakeStart).
    _phaseStart = _clock.elapsed();
    _lastByte = _clock.elapsed();

    _transport.start();
    flush();
}

// 2. One pass: the socket's news to the transport, then everything that follows from it.
QCoro::Task<void> RemoteCommandDriver::pump() {
    _waker.pending = false;
    // A cancel asked while this call waited ends it before the socket's news is acted on: a
    // channel confirmation read now would send the exec request of a command nobody wants.
    if (cancelIfAsked()) {
        co_await drainTransport();
        co_return;
    }
    readSocket();
    co_await drainTransport();
}

void RemoteCommandDriver::readSocket() {
    if (_kernelStamps && _socket.state() == QAbstractSocket::ConnectedState) {
        // Unbuffered: the kernel's count, and a read even at 0, which is how Qt sees the
        // server's close (and turns its read notifications on again).
        const qint64 want = std::clamp(_socket.bytesAvailable(), qint64(4096), kMaxRead);
        const std::span<std::uint8_t> space = _transport.receiveSpace(std::size_t(want));
        const qint64 got = readStamped(space);
        if (_lowLatency && _quickAcks)
            armQuickAck();
        if (got > 0) {
            _lastByte = _clock.elapsed();
            _anyByte = true;
        }
        const std::uint32_t keepAlivesBefore = _transport.keepAlivesPending();
        _transport.received(got > 0 ? std::size_t(got) : 0);
        flush();
        reportKeepAliveReplies(keepAlivesBefore);
        if (got > 0 || _socket.state() == QAbstractSocket::ConnectedState)
            return;
    }
    if (_socket.bytesAvailable() > 0) {
        // Straight into the transport's buffer, at most kMaxRead at a time: the rest is read
        // on the next pass, after this batch has been handled.
        const qint64 want = std::min(_socket.bytesAvailable(), kMaxRead);
        const std::span<std::uint8_t> space = _transport.receiveSpace(std::size_t(want));
        const qint64 got = _socket.read(reinterpret_cast<char*>(space.data()), want);
        // Every byte in Qt's buffer came with a readyRead at or after its arrival: the latest
        // one is the arrival of the newest of them.
        _readAt = _arrivedAt.value_or(std::chrono::steady_clock::now());
        _lastByte = _clock.elapsed();
        _anyByte = _anyByte || got > 0;
        const std::uint32_t keepAlivesBefore = _transport.keepAlivesPending();
        _transport.received(got > 0 ? std::size_t(got) : 0);
        flush();
        reportKeepAliveReplies(keepAlivesBefore);
    } else if (!_socketEndFed && _socket.state() != QAbstractSocket::ConnectedState) {
        _socketEndFed = true;
        const bool reset = _resetProbe.resetSeen();
        _resetProbe.release();
        if (reset) {
            _serverReset = true;
            _transport.fail(ssh::ConnectionError("Connection reset by the server"));
        } else if (_socket.error() == QAbstractSocket::RemoteHostClosedError ||
                   _socket.error() == QAbstractSocket::UnknownSocketError) {
            debug("server closed the TCP connection");
            _transport.peerClosed();
        } else {
            _transport.fail(ssh::ConnectionError(_socket.errorString().toStdString()));
        }
    }
}

// The kernel's receive time of the bytes, taken when they reached this host's socket, not when
// this loop got round to them: with many connections on one loop (a fleet's key exchanges and
// logins) a reply can wait milliseconds for its turn, and a reading stamped then would put the
// server's clock that much behind. A peek with the time (the newest of the bytes it covers: TCP
// keeps the latest stamp when it merges segments), then Qt's read of the same bytes, so that Qt
// keeps its own view of the socket (its end, its errors, its read notifications). Without a
// stamp (none came, or the peek failed) the bytes get the time of this read: unbuffered, they
// may be newer than the last readyRead.
qint64 RemoteCommandDriver::readStamped(std::span<std::uint8_t> space) {
    std::optional<std::chrono::steady_clock::time_point> stamped;
    qint64 want = qint64(space.size());
#ifdef __linux__
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{space.data(), space.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t peeked =
        ::recvmsg(int(_socket.socketDescriptor()), &msg, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        want = qint64(peeked);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            // Realtime to steady: both read now, the stamp's age carried over.
            const auto steadyNow = std::chrono::steady_clock::now();
            const auto realNow = std::chrono::system_clock::now();
            const auto at = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
            const auto age = std::max(realNow - at, std::chrono::system_clock::duration::zero());
            stamped =
                steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
        }
    }
#endif
    const qint64 got = _socket.read(reinterpret_cast<char*>(space.data()), want);
    const auto now = std::chrono::steady_clock::now();
    _readAt = stamped ? std::min(*stamped, now) : now;
    return got;
}

// What the transport queued goes out in one write. Qt hands it to the kernel on the event
// loop's next turn; with lowLatency at once.
void RemoteCommandDriver::flush() {
    const ssh::ByteView out = _transport.outgoing();
    if (!out.empty() && _socket.state() == QAbstractSocket::ConnectedState) {
        _socket.write(reinterpret_cast<const char*>(out.data()), qint64(out.size()));
        if (_lowLatency)
            _socket.flush();
    }
    _transport.outgoingWritten();
}

void RemoteCommandDriver::sendKeepAlive() {
    // Noted before the write: on loopback the answer can reach the socket (and get its kernel
    // receive time) before the write call has returned.
    const auto sentAt = std::chrono::steady_clock::now();
    _transport.sendKeepAlive();
    flush();
    if (_keepAliveRoundTrip)
        _keepAlivesSent.push_back(sentAt);
}

// RemoteCommandControl::sendKeepAlive.
bool RemoteCommandDriver::sendKeepAliveNow() {
    if (!_session.authenticated() || _session.finished() || _transport.ended())
        return false;
    debug("keep-alive sent on request");
    sendKeepAlive();
    return true;
}

// RemoteCommandControl::writeInput / endInput. From inside a pass (an output sink) the pass's
// own drain sends it; from elsewhere the wake runs a pass that does.
bool RemoteCommandDriver::writeInputNow(QByteArrayView data) {
    if (_session.finished())
        return false;
    const bool queued = _session.writeInput(ssh::ByteView(
        reinterpret_cast<const std::uint8_t*>(data.data()), std::size_t(data.size())));
    if (queued)
        _waker.wake();
    return queued;
}

void RemoteCommandDriver::endInputNow() {
    if (_session.finished())
        return;
    _session.endInput();
    _waker.wake();
}

// The transport takes the keep-alive answers for itself; the ones this read brought are the
// oldest ones sent.
void RemoteCommandDriver::reportKeepAliveReplies(std::uint32_t pendingBefore) {
    const std::uint32_t pendingAfter = _transport.keepAlivesPending();
    for (std::uint32_t i = pendingAfter; i < pendingBefore && !_keepAlivesSent.empty(); ++i) {
        const auto sentAt = _keepAlivesSent.front();
        _keepAlivesSent.pop_front();
        _keepAliveRoundTrip(_readAt - sentAt);
    }
}

// Receive timestamps on the socket, for readStamped().
bool RemoteCommandDriver::enableKernelStamps() {
#ifdef __linux__
    const int on = 1;
    const bool ok = ::setsockopt(int(_socket.socketDescriptor()), SOL_SOCKET, SO_TIMESTAMPNS, &on,
                                 sizeof on) == 0;
    debug(std::string("kernel receive times ") + (ok ? "on" : "not set"));
    return ok;
#else
    return false;
#endif
}

// RemoteCommandOptions::lowLatency, set before the first byte goes out.
void RemoteCommandDriver::setLowLatency() {
    _socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const bool noDelay = _socket.socketOption(QAbstractSocket::LowDelayOption).toInt() != 0;
    const bool quickAck = armQuickAck();
    debug(std::string("low latency: TCP_NODELAY ") + (noDelay ? "on" : "not set") +
          ", TCP_QUICKACK " + (quickAck ? "on" : "not set"));
}

// RemoteCommandControl::delayAcks: TCP_QUICKACK cleared now (the kernel would otherwise stay in
// quick-ACK mode for a while) and no longer set after each read.
void RemoteCommandDriver::delayAcksNow() {
    if (!_lowLatency || !_quickAcks)
        return;
    _quickAcks = false;
#ifdef TCP_QUICKACK
    const int off = 0;
    ::setsockopt(int(_socket.socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
#endif
    debug("quick ACKs off: the kernel's delayed ACKs from here on");
}

// The kernel drops TCP_QUICKACK again on its own, so it is set anew after every read from the
// kernel (each readyRead).
bool RemoteCommandDriver::armQuickAck() {
#ifdef TCP_QUICKACK
    const int on = 1;
    return ::setsockopt(int(_socket.socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on,
                        sizeof on) == 0;
#else
    return false;
#endif
}

QCoro::Task<void> RemoteCommandDriver::drainTransport() {
    while (auto ev = _transport.pollEvent()) {
        if (_session.finished())
            continue;
        switch (ev->type) {
        case ssh::TransportEvent::Type::Ready:
            _session.transportReady(_transport.sessionId());
            break;
        case ssh::TransportEvent::Type::Message:
            _session.messageReceived(ev->message());
            break;
        case ssh::TransportEvent::Type::CheckHostKey:
            co_await checkHostKey(std::move(ev->payload));
            break;
        case ssh::TransportEvent::Type::Ended:
            _keepAlive.stop();
            // A reset is the server's way of closing too (it closed with our bytes unread).
            noteEarlyEnd(_serverReset ? Cause::ServerClosed : causeOfTransportEnd(ev->error));
            _session.transportEnded(ev->error);
            break;
        }
        co_await drainSession();
    }
    co_await drainSession();
}

QCoro::Task<void> RemoteCommandDriver::checkHostKey(ssh::Bytes hostKey) {
    const ssh::HostKeyVerdict verdict =
        co_await _store.check(_host, quint16(_port), std::move(hostKey));
    debug(std::string("known-host check: ") + (verdict.accepted ? "accepted, " : "refused, ") +
          verdict.detail);
    if (verdict.changed)
        _hostKeyChange = verdict.changed;
    if (!verdict.storeFailure.empty()) {
        _hostKeyNotSaved = verdict.storeFailure;
        _hostKeyNotSavedCause = verdict.storeFailureCause;
    }
    _transport.answerHostKeyCheck(verdict.accepted);
    flush();
}

// Acts on what the session asked for; the only wait here is the password source.
QCoro::Task<void> RemoteCommandDriver::drainSession() {
    while (auto ev = _session.pollEvent()) {
        switch (ev->type) {
        case ssh::SessionEvent::Type::SendMessage:
            try {
                _transport.send(ev->payload);
            } catch (const Error& e) {
                _session.sendFailed(e);
            }
            flush();
            break;
        case ssh::SessionEvent::Type::AskPassword:
            co_await answerPassword();
            break;
        case ssh::SessionEvent::Type::Sign:
            co_await answerSignature(ev->key, ev->algorithm, std::move(ev->payload));
            break;
        case ssh::SessionEvent::Type::StartKeepAlive:
            // Logged in; the channel open is the next event. A caller's turn comes first.
            if (_beforeCommand) {
                debug("waiting for the turn to run the command");
                _commandTurn = co_await _beforeCommand();
                debug("turn to run the command taken");
            }
            debug("keep-alive started");
            _keepAlive.start();
            break;
        case ssh::SessionEvent::Type::StartLinger:
            debug("waiting up to " + std::to_string(_bounds.linger.count()) +
                  " ms for the channel close");
            break;
        case ssh::SessionEvent::Type::CloseTransport:
            _keepAlive.stop();
            flush();
            _transport.close();
            while (_transport.pollEvent()) {
            }
            break;
        case ssh::SessionEvent::Type::Finished:
            break;
        }
    }
}

QCoro::Task<void> RemoteCommandDriver::answerPassword() {
    std::optional<ssh::SecretBytes> password;
    std::string failure;
    // The source may take its time (a person typing): that is not the server's delay, so it
    // does not count against the handshake bound.
    const qint64 askedAt = _clock.elapsed();
    try {
        std::optional<QString> answer = co_await _passwordSource();
        if (answer) {
            password = secretUtf8(*answer);
            wipeText(*answer);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    _handshakeStart += _clock.elapsed() - askedAt;
    if (failure.empty())
        _session.passwordAnswered(std::move(password));
    else
        _session.passwordFailed(failure);
}

// The signer may take its time too (a passphrase typed, an agent that asks for confirmation).
QCoro::Task<void> RemoteCommandDriver::answerSignature(std::size_t key, std::string algorithm,
                                                       ssh::SecretBytes data) {
    const qint64 askedAt = _clock.elapsed();
    LoginKeys::Signature signature =
        co_await _keys.sign(key, std::move(algorithm), std::move(data));
    _handshakeStart += _clock.elapsed() - askedAt;
    _session.signatureAnswered(std::move(signature.blob), signature.whyNot);
}

// Each phase has its own bound; the password source is waited for inside the drain.
RemoteCommandDriver::Bound RemoteCommandDriver::phaseBound(qint64 now) {
    const Session::Phase phase = _session.phase();
    if (phase != _lastPhase) {
        _lastPhase = phase;
        _phaseStart = now;
    }
    Bound bound = phaseBoundOf(phase);
    const bool commandPhase = phase == Session::Phase::RequestingCommand ||
                              phase == Session::Phase::Running ||
                              phase == Session::Phase::Lingering;
    if (commandPhase && _execStart < 0)
        _execStart = now;
    if (commandPhase && _bounds.commandTotal.count() > 0 &&
        _execStart + _bounds.commandTotal.count() < bound.deadline)
        bound = {_execStart + _bounds.commandTotal.count(), false, true};
    return bound;
}

RemoteCommandDriver::Bound RemoteCommandDriver::phaseBoundOf(Session::Phase phase) const {
    switch (phase) {
    case Session::Phase::Handshaking:
    case Session::Phase::AwaitingServiceAccept:
    case Session::Phase::AwaitingPassword:
    case Session::Phase::AuthPassword:
    case Session::Phase::AuthNone:
    case Session::Phase::AuthPublicKey:
    case Session::Phase::AwaitingSignature:
    case Session::Phase::AuthKeyboardInteractive:
        return {_handshakeStart + _bounds.handshake.count(), false};
    case Session::Phase::OpeningChannel:
    case Session::Phase::RequestingCommand:
        return {_phaseStart + _bounds.channelReply.count(), false};
    case Session::Phase::Running:
        return {_lastByte + _bounds.commandIdle.count(), false};
    case Session::Phase::Lingering:
        return {_phaseStart + _bounds.linger.count(), true};
    case Session::Phase::Finished:
        break;
    }
    return {};
}

// 3. Wait for news or the current phase's bound. Returns at once when news came during the
// pass; when the bound has run out, the session hears of it (and its answer is drained).
QCoro::Task<void> RemoteCommandDriver::waitForPhaseBound() {
    if (cancelIfAsked()) {
        co_await drainTransport();
        co_return;
    }
    const qint64 now = _clock.elapsed();
    const Bound bound = phaseBound(now);
    if (_waker.pending || _socket.bytesAvailable() > 0)
        co_return;
    if (now >= bound.deadline) {
        if (bound.lingering) {
            _session.lingerExpired();
        } else if (bound.overall) {
            debug("the command's overall bound of " + std::to_string(_bounds.commandTotal.count()) +
                  " ms ran out");
            _session.commandBoundReached(_bounds.commandTotal);
        } else {
            debug(std::string("timed out while ") + ssh::phaseName(_session.phase()));
            // A server that took the connection and never said a word is not the network.
            noteEarlyEnd(_anyByte ? Cause::TimedOut : Cause::ServerSilent);
            _session.timedOut();
        }
        co_await drainTransport();
        co_return;
    }
    // One wake ends the wait, whatever sent it: news, a keep-alive tick or the bound.
    _phaseTimer.start(std::chrono::milliseconds(bound.deadline - now));
    co_await qCoro(&_waker, &Waker::woken);
    _phaseTimer.stop();
}

// A cancel ends the connection as a broken one would: the session decides what that means
// in its phase (before authentication a failed login, after the exec request an unknown
// outcome).
bool RemoteCommandDriver::cancelIfAsked() {
    if (!_cancelAsked || _cancelFed)
        return false;
    _cancelFed = true;
    debug(std::string("cancelled while ") + ssh::phaseName(_session.phase()));
    _transport.fail(ssh::ConnectionError("Cancelled"));
    return true;
}

// 4. The close step has run inside the session; now let the last bytes go and close.
QCoro::Task<void> RemoteCommandDriver::close() {
    _keepAlive.stop();
    _phaseTimer.stop();
    _resetProbe.release();
    if (_socket.state() == QAbstractSocket::ConnectedState) {
        _socket.flush();
        _socket.disconnectFromHost();
        if (_socket.state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(_socket).waitForDisconnected(1000ms);
    }
    _socket.abort();
    debug("connection closed");
}

// The first thing that ended the connection before authentication is its cause.
void RemoteCommandDriver::noteEarlyEnd(Cause cause) {
    if (!_session.authenticated() && _earlyEnd == Cause::Unspecified)
        _earlyEnd = cause;
}

// 5. The outcome. A failure is rethrown as the session saw it, with what the driver knows
// more: a record that could not be written, a changed host key, what ended the connection
// before authentication (the text stays the same; the cause tells them apart).
RemoteCommandResult RemoteCommandDriver::result() const {
    if (auto failure = _session.failure()) {
        if (!_hostKeyNotSaved.empty())
            throw ssh::HostKeyError(_hostKeyNotSaved, _hostKeyNotSavedCause);
        try {
            std::rethrow_exception(failure);
        } catch (const ssh::AuthenticationFailedError& e) {
            // The text stays the same; with keys the cause says it was not (only) a password
            // that the server refused.
            const std::string notes = _keys.notes();
            const Cause cause = _keys.usesKeys() && e.cause() == Cause::Unspecified
                                    ? Cause::KeysRefused
                                    : e.cause();
            if (notes.empty() && cause == e.cause())
                throw;
            throw ssh::AuthenticationFailedError(
                notes.empty() ? e.message() : e.message() + "; " + notes, cause);
        } catch (const ssh::AuthenticationAbortedError& e) {
            if (_hostKeyChange)
                throw ssh::HostKeyChangedError(*_hostKeyChange);
            if (e.cause() == Cause::Unspecified && _earlyEnd != Cause::Unspecified)
                throw ssh::AuthenticationAbortedError(e.message(), _earlyEnd);
            throw;
        }
    }
    const ssh::SessionResult& r = _session.result();
    RemoteCommandResult result;
    result.output =
        QByteArray(reinterpret_cast<const char*>(r.output.data()), qsizetype(r.output.size()));
    if (r.exitStatus)
        result.exitStatus = int(*r.exitStatus);
    if (r.exitSignal)
        result.exitSignal = QString::fromStdString(*r.exitSignal);
    result.outputBytes = r.outputBytes;
    switch (r.end) {
    case ssh::CommandEnd::ExitStatus:
        result.end = CommandEnd::ExitStatus;
        break;
    case ssh::CommandEnd::ExitSignal:
        result.end = CommandEnd::ExitSignal;
        break;
    case ssh::CommandEnd::ChannelEnd:
        result.end = CommandEnd::ChannelEnd;
        break;
    case ssh::CommandEnd::EofOnly:
        result.end = CommandEnd::EofOnly;
        break;
    case ssh::CommandEnd::ConnectionLost:
        result.end = CommandEnd::ConnectionLost;
        break;
    }
    return result;
}

} // namespace

bool serverConfirmedSuccess(const RemoteCommandResult& result, std::string_view command,
                            std::string_view unknown) {
    const std::string why = "; " + std::string(unknown);
    // What the server said comes first (a result always has `end` agree with it).
    if (result.exitSignal) {
        // The name is the server's: letters, digits and '_' only, as "?" otherwise.
        std::string name;
        for (const QChar c : result.exitSignal->left(32))
            name += (c.isLetterOrNumber() && c.unicode() < 0x80) || c == QLatin1Char('_')
                        ? char(c.unicode())
                        : '?';
        throw OutcomeUnknownError(std::string(command) + " ended by signal " + name + why);
    }
    if (result.exitStatus)
        return *result.exitStatus == 0;
    if (result.end == CommandEnd::ChannelEnd)
        return true;
    if (result.end == CommandEnd::EofOnly)
        throw OutcomeUnknownError(
            "Connection lost after the command's output ended, before the server closed the "
            "channel" +
            why);
    throw OutcomeUnknownError("Connection lost before the command ended" + why);
}

ssh::SecretBytes secretUtf8(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    ssh::SecretBytes bytes(utf8.begin(), utf8.end());
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    return bytes;
}

void wipeText(QString& text) {
    if (text.isDetached() && !text.isEmpty())
        OPENSSL_cleanse(text.data(), std::size_t(text.size()) * sizeof(QChar));
    text.clear();
}

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command) {
    co_return co_await runRemoteCommand(std::move(host), port, std::move(username),
                                        std::move(passwordSource), std::move(command),
                                        RemoteCommandOptions{});
}

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command,
                                                  RemoteCommandOptions options) {
    RemoteCommandDriver driver(std::move(host), port, std::move(username),
                               std::move(passwordSource), std::move(command), std::move(options));
    co_return co_await driver.run();
}

} // namespace sshclock

#include "remote_command.moc"
