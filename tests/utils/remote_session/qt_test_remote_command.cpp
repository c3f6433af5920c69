// The driver's own duties, against in-process TCP peers that speak no SSH: connect failures,
// bounded waits, the close on every outcome, and where the diagnostic lines go. Whole calls
// against real servers are in tests/interop.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "blackholed_port.h"
#include "closed_port.h"
#include "event_loop.h"
#include "log.h"
#include "remote_command.h"
#include "run_task.h"
#include "ssh_errors.h"

using namespace sshclock;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::string error;
    int passwordAsks = 0;
};

Outcome run(const QString& host, qint64 port, RemoteCommandOptions options = {}) {
    Outcome out;
    PasswordSource source = [&out]() -> QCoro::Task<std::optional<QString>> {
        ++out.passwordAsks;
        co_return QString("pw");
    };
    try {
        sshclock::testing::runTask(
            runRemoteCommand(host, port, "user", source, "echo hi", std::move(options)));
    } catch (const Error& e) {
        out.error = e.text();
    }
    return out;
}

RemoteCommandOptions quiet() {
    RemoteCommandOptions o;
    o.debug = o.trace = false;
    o.timeouts.handshake = 300ms;
    return o;
}

TEST(RunRemoteCommand, ConnectFailuresKeepThePlatformText) {
    const sshclock::testing::ClosedPort closed;
    ASSERT_NE(closed.port, 0);
    const quint16 freePort = closed.port;
    struct Case {
        QString host;
        qint64 port;
        std::string text;
    } cases[] = {
        {"127.0.0.1", freePort,
         "SocketException(Connection refused, address = 127.0.0.1, port = " +
             std::to_string(freePort) + ")"},
        {"127.0.0.1", 65536,
         "SocketException(Invalid port number, address = 127.0.0.1, port = 65536)"},
        {"127.0.0.1", -1, "SocketException(Invalid port number, address = 127.0.0.1, port = -1)"},
        {"no-such-host.invalid", 22,
         "SocketException(Host not found, address = no-such-host.invalid, port = 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Outcome out = run(c.host, c.port, quiet());
        EXPECT_EQ(out.error, c.text);
        EXPECT_EQ(out.passwordAsks, 0);
    }
}

// The handshake bound (ssh_config's ConnectTimeout) covers the TCP connect itself.
TEST(RunRemoteCommand, AConnectThatIsNeverAnsweredEndsAtTheHandshakeBound) {
    sshclock::testing::BlackholedPort hole;
    ASSERT_TRUE(hole.ok);
    QElapsedTimer t;
    t.start();
    const Outcome out = run("127.0.0.1", hole.port, quiet());
    EXPECT_EQ(out.error, "SocketException(Connection timed out, address = 127.0.0.1, port = " +
                             std::to_string(hole.port) + ")");
    EXPECT_GE(t.elapsed(), 250);
    EXPECT_LT(t.elapsed(), 3000) << "the connect ran past the 300 ms bound";
    EXPECT_EQ(out.passwordAsks, 0);
}

// A TCP peer that accepts one connection and records what it got.
struct Peer {
    QTcpServer server;
    QPointer<QTcpSocket> conn;
    QByteArray received;
    bool closedByClient = false;

    explicit Peer(std::function<void(QTcpSocket*)> onAccept = {}) {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, [this, onAccept] {
            conn = server.nextPendingConnection();
            QObject::connect(conn, &QTcpSocket::readyRead, [this] { received += conn->readAll(); });
            QObject::connect(conn, &QTcpSocket::disconnected, [this] { closedByClient = true; });
            if (onAccept)
                onAccept(conn);
        });
    }
    qint64 port() const { return server.serverPort(); }
};

TEST(RunRemoteCommand, ASilentServerIsBoundedAndTheConnectionClosed) {
    Peer peer;
    QElapsedTimer t;
    t.start();
    const Outcome out = run("127.0.0.1", peer.port(), quiet());
    EXPECT_EQ(out.error, "AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_GE(t.elapsed(), 250);
    EXPECT_EQ(out.passwordAsks, 0);
    // Our identification line went first, and we hung up.
    EXPECT_TRUE(peer.received.startsWith("SSH-2.0-sshclock_0.1\r\n"));
    EXPECT_TRUE(sshclock::testing::spinUntil([&] { return peer.closedByClient; }, 10000));
}

// 取消: the call that waits on a silent server hangs up at once, long before its bound; a call
// handed a control that was cancelled already does not even connect.
TEST(RunRemoteCommand, ACancelEndsTheCallAtOnceAndLaterCallsBeforeTheyConnect) {
    Peer peer;
    auto control = std::make_shared<RemoteCommandControl>();
    RemoteCommandOptions options = quiet();
    options.timeouts.handshake = 30s;
    options.control = control;
    QTimer::singleShot(200, [control] { control->cancel(); });
    QElapsedTimer t;
    t.start();
    const Outcome out = run("127.0.0.1", peer.port(), options);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(out.error, "AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(control->cancelled());
    EXPECT_TRUE(sshclock::testing::spinUntil([&] { return peer.closedByClient; }, 10000));

    Peer untouched;
    const Outcome later = run("127.0.0.1", untouched.port(), options);
    EXPECT_EQ(later.error, "SocketException(Cancelled, address = 127.0.0.1, port = " +
                               std::to_string(untouched.port()) + ")");
    sshclock::testing::spinFor(50);
    EXPECT_FALSE(untouched.conn) << "connected after the cancel";
}

// The control's path round trip is the kernel's measure of the TCP path: known as soon as the
// connect is done, short on loopback even from a server that never says a word (where every
// round trip of ours would wait for it), and unknown once the call is over.
TEST(RunRemoteCommand, ThePathsRoundTripIsTheKernelsNotTheServers) {
    Peer peer;
    auto control = std::make_shared<RemoteCommandControl>();
    RemoteCommandOptions options = quiet();
    options.timeouts.handshake = 30s;
    options.control = control;
    std::int64_t during = -2;
    QTimer::singleShot(300, [&] {
        during = control->pathRoundTripNs();
        control->cancel();
    });
    run("127.0.0.1", peer.port(), options);
#ifdef __linux__
    EXPECT_GE(during, 0);
    EXPECT_LT(during, 25'000'000);
#else
    EXPECT_EQ(during, -1);
#endif
    EXPECT_EQ(control->pathRoundTripNs(), -1);
}

TEST(RunRemoteCommand, AServerThatHangsUpOrTalksNonsenseAborts) {
    struct Case {
        const char* name;
        std::function<void(QTcpSocket*)> act;
    } cases[] = {
        {"hangs up at once", [](QTcpSocket* s) { s->disconnectFromHost(); }},
        {"wrong protocol", [](QTcpSocket* s) { s->write("SSH-1.5-old\r\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.act);
        RemoteCommandOptions o = quiet();
        o.timeouts.handshake = 5s; // the end must come from the server, not the bound
        QElapsedTimer t;
        t.start();
        const Outcome out = run("127.0.0.1", peer.port(), o);
        EXPECT_EQ(out.error, "AuthenticationAbortedError(Connection closed before authentication)");
        EXPECT_LT(t.elapsed(), 4000);
    }
}

TEST(RunRemoteCommand, DiagnosticLinesGoToTheLogUnlessSinksAreGiven) {
    QStringList logged;
    setLogSink([&logged](const QString& line) { logged << line; });
    Peer peer([](QTcpSocket* s) { s->disconnectFromHost(); });
    RemoteCommandOptions o;
    run("127.0.0.1", peer.port(), o);
    ASSERT_FALSE(logged.isEmpty());
    bool sawDebug = false, sawTrace = false;
    for (const QString& line : logged) {
        EXPECT_TRUE(line.startsWith("debug: ") || line.startsWith("trace: ")) << line.toStdString();
        sawDebug |= line.startsWith("debug: ");
        sawTrace |= line.startsWith("trace: ");
    }
    EXPECT_TRUE(sawDebug && sawTrace);

    // Own sinks get the bare lines, and nothing reaches the log.
    logged.clear();
    QStringList debugLines;
    Peer peer2([](QTcpSocket* s) { s->disconnectFromHost(); });
    o.debugSink = [&debugLines](const QString& line) { debugLines << line; };
    o.trace = false;
    run("127.0.0.1", peer2.port(), o);
    EXPECT_TRUE(logged.isEmpty());
    ASSERT_FALSE(debugLines.isEmpty());
    EXPECT_FALSE(debugLines.first().startsWith("debug: "));
    setLogSink({});
}

} // namespace
