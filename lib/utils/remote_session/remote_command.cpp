// The Qt driver of one runRemoteCommand call: it owns the socket, the timers and the waits,
// and moves bytes and events between the socket, the transport, the session and the
// known-host store. All protocol decisions are made in Transport and Session.
//
// One pass of the loop: read what the socket has, feed the transport, write what it queued in
// one write, hand its events on (session, host-key check), act on the session's events, and
// then wait for the socket, the keep-alive timer or the bound of the current phase.

#include "remote_command.h"

#include <algorithm>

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
#include "session.h"
#include "ssh_errors.h"
#include "transport.h"

namespace sshclock {

namespace {

using namespace std::chrono_literals;
using ssh::Session;

// The most read from the socket in one pass of the loop.
constexpr qint64 kMaxRead = 1 << 20;

// Something worth a look happened (bytes, socket end, keep-alive tick): the loop waits on
// this one signal with the bound of its phase.
class Waker : public QObject {
    Q_OBJECT
public:
    bool pending = false;
    void wake() {
        pending = true;
        Q_EMIT woken();
    }
Q_SIGNALS:
    void woken();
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

ssh::SecretBytes passwordBytes(const QString& password) {
    QByteArray utf8 = password.toUtf8();
    ssh::SecretBytes bytes(utf8.begin(), utf8.end());
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    return bytes;
}

} // namespace

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command) {
    co_return co_await runRemoteCommand(std::move(host), port, std::move(username),
                                        std::move(passwordSource), std::move(command),
                                        RemoteCommandOptions{});
}

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command,
                                                  RemoteCommandOptions options) {
    const ssh::LogSinks log = makeSinks(options);
    auto debug = [&log](const std::string& line) {
        if (log.debug)
            log.debug(line);
    };
    const std::string peer = host.toStdString() + ":" + std::to_string(port);

    // 1. Connect. No time limit of ours: the operating system decides when to give up.
    if (port < 0 || port > 65535) {
        debug("port " + std::to_string(port) + " is out of range; not connecting");
        throwSocketError(QStringLiteral("Invalid port number"), host, port);
    }
    QTcpSocket socket;
    Waker waker;
    debug("connecting to " + peer);
    {
        // QCoro's connectToHost() with no time limit never resumes when the connect fails, so
        // the wait is ours: until the socket is connected or has given up.
        QObject::connect(&socket, &QTcpSocket::connected, &waker, [&waker] { waker.wake(); });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &waker,
                         [&waker](QAbstractSocket::SocketError) { waker.wake(); });
        socket.connectToHost(host, quint16(port));
        while (socket.state() == QAbstractSocket::HostLookupState ||
               socket.state() == QAbstractSocket::ConnectingState) {
            co_await qCoro(&waker, &Waker::woken);
        }
        QObject::disconnect(&socket, nullptr, &waker, nullptr);
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        const QString text = socket.errorString();
        debug("connect failed: " + text.toStdString());
        throwSocketError(text, host, port, causeOfConnectFailure(socket.error()));
    }
    debug("connected to " + peer);

    ssh::Transport::Options transportOptions{peer, log};
    // Every Message event is handed to the session before the socket is read again.
    transportOptions.borrowMessages = true;
    ssh::Transport transport(std::move(transportOptions));
    Session::Options sessionOptions{username.toStdString(), command.toStdString(), peer, log};
    if (options.outputSink) {
        sessionOptions.output = [sink = std::move(options.outputSink)](ssh::ByteView data) {
            sink(
                QByteArrayView(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())));
        };
    }
    Session session(std::move(sessionOptions));
    ssh::KnownHostsStore store(options.knownHostsPath);
    const ssh::profile::Timeouts bounds = options.timeouts;

    auto flush = [&] {
        const ssh::ByteView out = transport.outgoing();
        if (!out.empty() && socket.state() == QAbstractSocket::ConnectedState)
            socket.write(reinterpret_cast<const char*>(out.data()), qint64(out.size()));
        transport.outgoingWritten();
    };

    QObject::connect(&socket, &QTcpSocket::readyRead, &waker, [&waker] { waker.wake(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &waker, [&waker] { waker.wake(); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &waker,
                     [&waker](QAbstractSocket::SocketError) { waker.wake(); });

    QTimer keepAlive;
    keepAlive.setInterval(ssh::profile::kKeepAliveInterval);
    QObject::connect(&keepAlive, &QTimer::timeout, &waker, [&] {
        if (transport.ended())
            return;
        transport.sendKeepAlive();
        flush();
        waker.wake();
    });

    QElapsedTimer clock;
    clock.start();
    qint64 handshakeStart = clock.elapsed();
    qint64 phaseStart = clock.elapsed();
    qint64 lastByte = clock.elapsed();
    Session::Phase lastPhase = session.phase();
    bool socketEndFed = false;
    // What ended the connection before authentication, for the error's cause.
    Cause earlyEnd = Cause::Unspecified;
    std::optional<ssh::HostKeyChange> hostKeyChange;

    transport.start();
    flush();

    // Acts on what the session asked for; the only wait here is the password source.
    auto drainSession = [&]() -> QCoro::Task<void> {
        while (auto ev = session.pollEvent()) {
            switch (ev->type) {
            case ssh::SessionEvent::Type::SendMessage:
                try {
                    transport.send(ev->payload);
                } catch (const Error& e) {
                    session.sendFailed(e);
                }
                flush();
                break;
            case ssh::SessionEvent::Type::AskPassword: {
                std::optional<ssh::SecretBytes> password;
                std::string failure;
                // The source may take its time (a person typing): that is not the server's
                // delay, so it does not count against the handshake bound.
                const qint64 askedAt = clock.elapsed();
                try {
                    std::optional<QString> answer = co_await passwordSource();
                    if (answer)
                        password = passwordBytes(*answer);
                } catch (const std::exception& e) {
                    failure = e.what();
                } catch (...) {
                    failure = "unknown failure";
                }
                handshakeStart += clock.elapsed() - askedAt;
                if (failure.empty())
                    session.passwordAnswered(std::move(password));
                else
                    session.passwordFailed(failure);
                break;
            }
            case ssh::SessionEvent::Type::StartKeepAlive:
                debug("keep-alive started");
                keepAlive.start();
                break;
            case ssh::SessionEvent::Type::StartLinger:
                debug("waiting up to " + std::to_string(bounds.linger.count()) +
                      " ms for the channel close");
                break;
            case ssh::SessionEvent::Type::CloseTransport:
                keepAlive.stop();
                flush();
                transport.close();
                while (transport.pollEvent()) {
                }
                break;
            case ssh::SessionEvent::Type::Finished:
                break;
            }
        }
    };

    // Set when the known-host record of a new host could not be written: the refusal is
    // then reported as that, not as the usual pre-authentication error.
    std::string hostKeyNotSaved;
    auto drainTransport = [&]() -> QCoro::Task<void> {
        while (auto ev = transport.pollEvent()) {
            if (session.finished())
                continue;
            switch (ev->type) {
            case ssh::TransportEvent::Type::Ready:
                session.transportReady();
                break;
            case ssh::TransportEvent::Type::Message:
                session.messageReceived(ev->message());
                break;
            case ssh::TransportEvent::Type::CheckHostKey: {
                const ssh::HostKeyVerdict verdict =
                    co_await store.check(host, quint16(port), ev->payload);
                debug(std::string("known-host check: ") +
                      (verdict.accepted ? "accepted, " : "refused, ") + verdict.detail);
                if (verdict.changed)
                    hostKeyChange = verdict.changed;
                if (!verdict.storeFailure.empty())
                    hostKeyNotSaved = verdict.storeFailure;
                transport.answerHostKeyCheck(verdict.accepted);
                flush();
                break;
            }
            case ssh::TransportEvent::Type::Ended:
                keepAlive.stop();
                if (!session.authenticated() && earlyEnd == Cause::Unspecified)
                    earlyEnd = causeOfTransportEnd(ev->error);
                session.transportEnded(ev->error);
                break;
            }
            co_await drainSession();
        }
        co_await drainSession();
    };

    while (!session.finished()) {
        waker.pending = false;

        // Feed the socket's news to the transport.
        if (socket.bytesAvailable() > 0) {
            // Straight into the transport's buffer, at most kMaxRead at a time: the rest is
            // read on the next pass, after this batch has been handled.
            const qint64 want = std::min(socket.bytesAvailable(), kMaxRead);
            const std::span<std::uint8_t> space = transport.receiveSpace(std::size_t(want));
            const qint64 got = socket.read(reinterpret_cast<char*>(space.data()), want);
            lastByte = clock.elapsed();
            transport.received(got > 0 ? std::size_t(got) : 0);
            flush();
        } else if (!socketEndFed && socket.state() != QAbstractSocket::ConnectedState) {
            socketEndFed = true;
            if (socket.error() == QAbstractSocket::RemoteHostClosedError ||
                socket.error() == QAbstractSocket::UnknownSocketError) {
                debug("server closed the TCP connection");
                transport.peerClosed();
            } else {
                transport.fail(ssh::ConnectionError(socket.errorString().toStdString()));
            }
        }
        co_await drainTransport();
        if (session.finished())
            break;

        // Each phase has its own bound; the password source is waited for inside the drain.
        const Session::Phase phase = session.phase();
        const qint64 now = clock.elapsed();
        if (phase != lastPhase) {
            lastPhase = phase;
            phaseStart = now;
        }
        qint64 deadline = 0;
        bool lingering = false;
        switch (phase) {
        case Session::Phase::Handshaking:
        case Session::Phase::AwaitingServiceAccept:
        case Session::Phase::AwaitingPassword:
        case Session::Phase::AuthPassword:
        case Session::Phase::AuthNone:
            deadline = handshakeStart + bounds.handshake.count();
            break;
        case Session::Phase::OpeningChannel:
        case Session::Phase::RequestingCommand:
            deadline = phaseStart + bounds.channelReply.count();
            break;
        case Session::Phase::Running:
            deadline = lastByte + bounds.commandIdle.count();
            break;
        case Session::Phase::Lingering:
            deadline = phaseStart + bounds.linger.count();
            lingering = true;
            break;
        case Session::Phase::Finished:
            break;
        }
        if (waker.pending || socket.bytesAvailable() > 0)
            continue;
        if (now >= deadline) {
            if (lingering) {
                session.lingerExpired();
            } else {
                debug(std::string("timed out while ") + ssh::phaseName(phase));
                if (!session.authenticated() && earlyEnd == Cause::Unspecified)
                    earlyEnd = Cause::TimedOut;
                session.timedOut();
            }
            co_await drainTransport();
            continue;
        }
        co_await qCoro(&waker, &Waker::woken, std::chrono::milliseconds(deadline - now));
    }

    // The close step has run inside the session; now let the last bytes go and close.
    keepAlive.stop();
    if (socket.state() == QAbstractSocket::ConnectedState) {
        socket.flush();
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(socket).waitForDisconnected(1000ms);
    }
    socket.abort();
    debug("connection closed");

    if (auto failure = session.failure()) {
        if (!hostKeyNotSaved.empty())
            throw ssh::HostKeyError(hostKeyNotSaved, Cause::HostKeyRefused);
        // Before authentication every failure reads the same; the cause tells them apart.
        try {
            std::rethrow_exception(failure);
        } catch (const ssh::AuthenticationAbortedError& e) {
            if (hostKeyChange)
                throw ssh::HostKeyChangedError(std::move(*hostKeyChange));
            if (e.cause() == Cause::Unspecified && earlyEnd != Cause::Unspecified)
                throw ssh::AuthenticationAbortedError(e.message(), earlyEnd);
            throw;
        }
    }
    const ssh::SessionResult& r = session.result();
    RemoteCommandResult result;
    result.output =
        QByteArray(reinterpret_cast<const char*>(r.output.data()), qsizetype(r.output.size()));
    if (r.exitStatus)
        result.exitStatus = int(*r.exitStatus);
    if (r.exitSignal)
        result.exitSignal = QString::fromStdString(*r.exitSignal);
    co_return result;
}

} // namespace sshclock

#include "remote_command.moc"
