// The explanation table, one row per cause, each produced by a real failure of the home
// screen's sync: against the test sshd (wrong password, a changed host key, no common key
// exchange, `date` refusing the user or the text), a closed port, a name under ".invalid", a
// server that closes at once and one that never answers. The notice keeps its exact text, its
// second line is the row's sentence, and the panel keeps the sentence after the notice is gone.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "closed_port.h"
#include "failure_explanation.h"
#include "home_test_support.h"
#include "interop_support.h"
#include "peer_fixture.h"
#include "run_task.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

struct Target {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QString password = testPassword();
};

ScreenServices servicesFor(const Target& target, const QString& knownHosts,
                           std::chrono::milliseconds handshake = std::chrono::seconds(30)) {
    ScreenServices s;
    const SSHConfig config(target.host, QString::number(target.port),
                           QStringLiteral("sshclock-test"), target.password);
    s.loadConfig = [config]() -> QCoro::Task<std::optional<SSHConfig>> { co_return config; };
    s.runRemote = [knownHosts, handshake](QString host, qint64 port, QString user,
                                          PasswordSource source, QString command) {
        RemoteCommandOptions options;
        options.knownHostsPath = knownHosts;
        options.debug = options.trace = false;
        options.timeouts.handshake = handshake;
        return runRemoteCommand(host, port, user, source, command, options);
    };
    // The test user is not root: the sync's command goes through sudo, its password on the
    // command's standard input.
    s.runPrivileged = [knownHosts, handshake](QString host, qint64 port, QString user,
                                              PasswordSource source, QString command,
                                              std::optional<ssh::SecretBytes> input) {
        RemoteCommandOptions options;
        options.knownHostsPath = knownHosts;
        options.debug = options.trace = false;
        options.timeouts.handshake = handshake;
        options.standardInput = std::move(input);
        return runRemoteCommand(host, port, user, source, command, options);
    };
    s.knownHostsPath = knownHosts;
    return s;
}

class Explanations : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString knownHosts() const { return dir.filePath("known_hosts"); }

    // Syncs once and checks the notice and the panel against the row for kind and cause.
    void syncExpecting(const ScreenServices& services, const QString& text, const char* kind,
                       Cause cause) {
        ScopedServices scoped(services);
        NoticeRecorder notices;
        DateTimes panel;
        runTask(panel.syncTimeToServer());
        ASSERT_EQ(notices.notices.size(), 1u);
        const PostedNotice& n = notices.notices[0];
        EXPECT_EQ(n.text, QStringLiteral("同步失败: ") + text);
        EXPECT_EQ(n.kind, Notices::Kind::Failure);
        const QString sentence = QString::fromStdString(explain(kind, cause));
        ASSERT_FALSE(sentence.isEmpty()) << kind;
        // The row for exactly this cause, not a fallback for the kind.
        if (cause != Cause::Unspecified) {
            EXPECT_NE(sentence, QString::fromStdString(explain(kind, Cause::Unspecified)));
        }
        EXPECT_EQ(n.detail.section('\n', 0, 0), sentence);
        // Still readable once the notice has gone.
        Notices::instance()->clear();
        EXPECT_EQ(panel.explanation().section('\n', 0, 0), sentence);
        lastPanelPrompt = panel.hostKeyPrompt()->isOpen();
    }

    QTemporaryDir dir;
    bool lastPanelPrompt = false;
};

TEST_F(Explanations, WrongPasswordIsALoginRefused) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    Target t{peer->host(), peer->port(), QStringLiteral("wrong-pw-Zebra")};
    syncExpecting(servicesFor(t, knownHosts()),
                  "AuthenticationFailedError(All authentication methods failed)",
                  "AuthenticationFailedError", Cause::Unspecified);
}

// A key login that the server refuses has a sentence of its own: it is not a wrong password
// (and the password's sentence stays as it is for a password login, above).
TEST_F(Explanations, ARefusedKeyIsNotAWrongPassword) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    openToTheTestUser(dir.path());
    const QString key = makeTestKey(dir.filePath("id"), "ed25519");
    const QString other = makeTestKey(dir.filePath("other"), "ed25519");
    auto peer = TestPeer::startSshd(
        {"-o", "PubkeyAuthentication=yes", "-o", "PasswordAuthentication=no", "-o",
         "AuthorizedKeysFile=" + writeAuthorizedKeys(dir.filePath("authorized_keys"), {other})});
    Target t{peer->host(), peer->port(), QString()};
    ScreenServices s = servicesFor(t, knownHosts());
    SSHConfig config(t.host, QString::number(t.port), QStringLiteral("sshclock-test"), {});
    config.login = SSHConfig::Login::KeyFile;
    config.keyFile = key;
    s.loadConfig = [config]() -> QCoro::Task<std::optional<SSHConfig>> { co_return config; };
    s.runWithLogin = [hosts = knownHosts()](QString host, qint64 port, QString user,
                                            PasswordSource source, QString command,
                                            RemoteCommandOptions options) {
        options.knownHostsPath = hosts;
        options.debug = options.trace = false;
        return runRemoteCommand(host, port, user, source, command, options);
    };
    syncExpecting(s, "AuthenticationFailedError(All authentication methods failed)",
                  "AuthenticationFailedError", Cause::KeysRefused);
    EXPECT_EQ(peer->serverLogLines("Accepted").size(), 0);
}

TEST_F(Explanations, ClosedPortIsConnectionRefused) {
    const ClosedPort closed;
    ASSERT_NE(closed.port, 0);
    Target t;
    t.port = closed.port;
    syncExpecting(servicesFor(t, knownHosts()),
                  QStringLiteral("SocketException(Connection refused, address = 127.0.0.1, "
                                 "port = %1)")
                      .arg(t.port),
                  "SocketException", Cause::ConnectionRefused);
}

TEST_F(Explanations, UnresolvableNameIsNameNotResolved) {
    Target t;
    t.host = QStringLiteral("sshclock-no-such-host.invalid");
    t.port = 22;
    syncExpecting(servicesFor(t, knownHosts()),
                  "SocketException(Host not found, address = sshclock-no-such-host.invalid, "
                  "port = 22)",
                  "SocketException", Cause::NameNotResolved);
}

TEST_F(Explanations, ChangedHostKeyIsItsOwnCauseAndOpensThePrompt) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    QFile f(knownHosts());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QString("[127.0.0.1]:%1 %2\n")
                .arg(peer->port())
                .arg(peer->publicKeyLine("ed25519-alt").section(' ', 0, 1))
                .toUtf8());
    f.close();
    Target t{peer->host(), peer->port()};
    syncExpecting(servicesFor(t, knownHosts()),
                  "AuthenticationAbortedError(Connection closed before authentication)",
                  "AuthenticationAbortedError", Cause::HostKeyChanged);
    EXPECT_TRUE(lastPanelPrompt);
}

// The home screen's dialog button: removes the old record and syncs once more, which records
// the new key and names it in the success notice's second line and under the sync button.
TEST_F(Explanations, HomeRemoveAndReconnectSyncsAndNamesTheNewKey) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    const QByteArray other =
        "# kept\nother.example " + peer->publicKeyLine("rsa").section(' ', 0, 1).toUtf8() + "\n";
    const QByteArray old = QString("[127.0.0.1]:%1 %2\n")
                               .arg(peer->port())
                               .arg(peer->publicKeyLine("ed25519-alt").section(' ', 0, 1))
                               .toUtf8();
    QFile f(knownHosts());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(other + old);
    f.close();
    Target t{peer->host(), peer->port()};
    ScopedServices scoped(servicesFor(t, knownHosts()));
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncTimeToServer());
    ASSERT_TRUE(panel.hostKeyPrompt()->isOpen());
    EXPECT_TRUE(panel.hostKeyPrompt()->recordedKey().startsWith("ED25519 SHA256:"));
    EXPECT_NE(panel.hostKeyPrompt()->recordedKey(), panel.hostKeyPrompt()->presentedKey());
    const QString newKey = panel.hostKeyPrompt()->presentedKey();

    runTask(panel.forgetHostKeyAndRetry());
    EXPECT_FALSE(panel.hostKeyPrompt()->isOpen());
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_TRUE(notices.notices[1].text.startsWith("时间同步成功！服务器时间已设置为: "))
        << notices.notices[1].text.toStdString();
    EXPECT_EQ(notices.notices[1].detail, "已记录服务器主机密钥 " + newKey);
    EXPECT_EQ(panel.explanation(), "已记录服务器主机密钥 " + newKey);
    EXPECT_EQ(peer->recordedCommands().size(), 1);
    QFile in(knownHosts());
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), other + QString("[127.0.0.1]:%1 %2\n")
                                        .arg(peer->port())
                                        .arg(peer->publicKeyLine("ed25519").section(' ', 0, 1))
                                        .toUtf8());
}

// A read that meets a changed key: the read on opening only says so; a press of the read button
// offers the dialog, whose button reads again with the new key. No clock is set on the way.
// (Its first read on opening meets the old key and opens nothing.)
TEST_F(Explanations, APressedReadOffersTheChangedKeyDialogAndReadsWithTheNewKey) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    QFile f(knownHosts());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QString("[127.0.0.1]:%1 %2\n")
                .arg(peer->port())
                .arg(peer->publicKeyLine("ed25519-alt").section(' ', 0, 1))
                .toUtf8());
    f.close();
    Target t{peer->host(), peer->port()};
    ScreenServices services = servicesFor(t, knownHosts());
    services.readClock = [path = knownHosts()](SSHConfig c) -> QCoro::Task<ClockReading> {
        ClockProbeOptions options;
        options.remote.knownHostsPath = path;
        options.remote.debug = options.remote.trace = false;
        const QString password = c.password;
        ClockTarget target{c.host, c.port.toLongLong(), c.username, [password] {
                               return QCoro::Task<std::optional<QString>>(
                                   [](QString p) -> QCoro::Task<std::optional<QString>> {
                                       co_return p;
                                   }(password));
                           }};
        co_return co_await readServerClock(std::move(target), std::move(options));
    };
    ScopedServices scoped(services);
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "failed"; }, 30000));
    EXPECT_FALSE(panel.hostKeyPrompt()->isOpen());

    panel._readServerClock();
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 30000));
    ASSERT_TRUE(panel.hostKeyPrompt()->isOpen());
    runTask(panel.forgetHostKeyAndRetry());
    EXPECT_FALSE(panel.hostKeyPrompt()->isOpen());
    // The test sshd's command recorder runs no `date`: the read gets past the key and the
    // login, records the new key and names it, and only then fails on the command.
    EXPECT_TRUE(panel.serverMessage().contains("unsupported command"))
        << panel.serverMessage().toStdString();
    EXPECT_TRUE(
        panel.explanation().section('\n', -1).startsWith("已记录服务器主机密钥 ED25519 SHA256:"))
        << panel.explanation().toStdString();
    for (const QString& command : peer->recordedCommands())
        EXPECT_FALSE(command.contains("date -s")) << command.toStdString();
}

TEST_F(Explanations, NoCommonKeyExchangeIsNoCommonAlgorithm) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--kex", "sntrup761x25519-sha512@openssh.com"});
    Target t{peer->host(), peer->port()};
    syncExpecting(servicesFor(t, knownHosts()),
                  "AuthenticationAbortedError(Connection closed before authentication)",
                  "AuthenticationAbortedError", Cause::NoCommonAlgorithm);
}

TEST_F(Explanations, DateThatMayNotSetTheClockIsNotPermitted) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--date-fails"});
    Target t{peer->host(), peer->port()};
    syncExpecting(servicesFor(t, knownHosts()),
                  "RemoteCommandError(date exited with status 1: date: cannot set date: "
                  "Operation not permitted)",
                  "RemoteCommandError", Cause::NotPermitted);
}

TEST_F(Explanations, DateThatRefusesTheTextIsDateRejected) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--date-rejects"});
    Target t{peer->host(), peer->port()};
    ScopedServices scoped(servicesFor(t, knownHosts()));
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.notices[0].text.startsWith(
        QString::fromUtf8("同步失败: RemoteCommandError(date exited with status 1: date: "
                          "invalid date \u2018")))
        << notices.notices[0].text.toStdString();
    // The first line explains; the second names the key this first connection recorded.
    const QStringList detail = notices.notices[0].detail.split('\n');
    ASSERT_EQ(detail.size(), 2) << notices.notices[0].detail.toStdString();
    EXPECT_EQ(detail[0],
              QString::fromStdString(explain("RemoteCommandError", Cause::DateRejected)));
    EXPECT_TRUE(detail[1].startsWith("已记录服务器主机密钥 ")) << detail[1].toStdString();
    EXPECT_EQ(panel.explanation(), notices.notices[0].detail);
}

// A listener that takes the connection and closes it before a byte.
TEST_F(Explanations, ServerThatClosesAtOnceIsServerClosed) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            s->close();
            s->deleteLater();
        }
    });
    Target t;
    t.port = server.serverPort();
    syncExpecting(servicesFor(t, knownHosts()),
                  "AuthenticationAbortedError(Connection closed before authentication)",
                  "AuthenticationAbortedError", Cause::ServerClosed);
}

// A listener that takes the connection and never answers: the handshake bound runs out. A
// server that takes the connection and never sends its greeting is not the network.
TEST_F(Explanations, SilentServerIsItsOwnCause) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    Target t;
    t.port = server.serverPort();
    syncExpecting(servicesFor(t, knownHosts(), std::chrono::milliseconds(300)),
                  "AuthenticationAbortedError(Connection closed before authentication)",
                  "AuthenticationAbortedError", Cause::ServerSilent);
}

// What the known-host store refused, each its own cause, where the screen used to say only
// "Connection closed before authentication" and point at the network.
TEST_F(Explanations, AHostWithATrailingSpaceIsAnInvalidHostName) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    Target t{peer->host() + " ", peer->port()};
    syncExpecting(servicesFor(t, knownHosts()),
                  QStringLiteral("HostKeyError(the host name [127.0.0.1 ]:%1 cannot be kept in "
                                 "known_hosts (white space or a character a host name cannot "
                                 "hold))")
                      .arg(peer->port()),
                  "HostKeyError", Cause::HostNameInvalid);
}

TEST_F(Explanations, AKnownHostsFileThatIsAFifoOrAFolderCouldNotBeSaved) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    Target t{peer->host(), peer->port()};
    const QString fifo = dir.filePath("fifo_known_hosts");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString folder = dir.filePath("folder_known_hosts");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& path : {fifo, folder}) {
        ScopedServices scoped(servicesFor(t, path));
        NoticeRecorder notices;
        DateTimes panel;
        runTask(panel.syncTimeToServer());
        ASSERT_EQ(notices.notices.size(), 1u) << path.toStdString();
        EXPECT_TRUE(notices.notices[0].text.startsWith(
            QStringLiteral("同步失败: HostKeyError(the host key of [127.0.0.1]:%1 could not be "
                           "saved: ")
                .arg(t.port)))
            << notices.notices[0].text.toStdString();
        EXPECT_EQ(notices.notices[0].detail.section('\n', 0, 0),
                  QString::fromStdString(explain("HostKeyError", Cause::HostKeyRefused)));
    }
}

TEST_F(Explanations, AKnownHostsLockHeldElsewhereIsItsOwnCause) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    Target t{peer->host(), peer->port()};
    // Another open file description of the lock file, locked: as another program would.
    const QByteArray lockPath = (knownHosts() + ".lock").toLocal8Bit();
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ScopedServices scoped(servicesFor(t, knownHosts()));
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncTimeToServer());
    ::close(fd);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.notices[0].text.startsWith(
        QStringLiteral("同步失败: HostKeyError(the host key of [127.0.0.1]:%1 could not be "
                       "checked: known_hosts lock still held")
            .arg(t.port)))
        << notices.notices[0].text.toStdString();
    EXPECT_EQ(notices.notices[0].detail.section('\n', 0, 0),
              QString::fromStdString(explain("HostKeyError", Cause::KnownHostsLocked)));
}

// What servers print for the cases the test servers here do not produce (sudo is not part of
// the fixture yet), as the peer notes measured them, to their rows.
TEST(ExplanationTable, CommandOutputsFindTheirRows) {
    struct Case {
        int status;
        const char* output;
        Cause cause;
    };
    const Case cases[] = {
        {1, "sshclock-test is not in the sudoers file.  This incident will be reported.\n",
         Cause::SudoNotAllowed},
        {1, "Sorry, user sshclock-test is not allowed to execute '/usr/bin/date -s x' as root.\n",
         Cause::SudoNotAllowed},
        {1, "sudo: 1 incorrect password attempt\n", Cause::SudoPasswordRefused},
        {1, "sudo: sorry, you must have a tty to run sudo\n", Cause::SudoNeedsTerminal},
        {127, "sh: 1: sudo: not found\n", Cause::SudoNotInstalled},
        {1, "date: cannot set date: Operation not permitted\n", Cause::NotPermitted},
        {1, "date: invalid date \xe2\x80\x98x\xe2\x80\x99\n", Cause::DateRejected},
        {2, "something else\n", Cause::Unspecified},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(causeOfCommandFailure(c.status, c.output), c.cause) << c.output;
        EXPECT_FALSE(explain("RemoteCommandError", c.cause).empty()) << c.output;
    }
}

// Every cause has a sentence under some kind, and no two rows say the same.
TEST(ExplanationTable, EveryCauseHasItsOwnSentence) {
    std::set<std::string_view> texts;
    for (const ExplanationRow& row : explanationRows())
        EXPECT_TRUE(texts.insert(row.text).second) << row.text;
    for (Cause c :
         {Cause::ConnectionRefused, Cause::HostUnreachable, Cause::NameNotResolved, Cause::TimedOut,
          Cause::HostKeyChanged, Cause::HostKeyRefused, Cause::NoCommonAlgorithm,
          Cause::ServerClosed, Cause::ConnectionLost, Cause::OutcomeUnknown, Cause::NotPermitted,
          Cause::DateRejected, Cause::SudoNotAllowed, Cause::SudoPasswordRefused,
          Cause::SudoNeedsTerminal, Cause::SudoNotInstalled, Cause::KeysRefused}) {
        bool found = false;
        for (const ExplanationRow& row : explanationRows())
            found = found || row.cause == c;
        EXPECT_TRUE(found) << int(c);
    }
    // A cause no kind row names falls back to the any-kind row, then to the kind's own.
    EXPECT_EQ(explain("SomeNewError", Cause::OutcomeUnknown), explain("", Cause::OutcomeUnknown));
    EXPECT_EQ(explain("SocketException", Cause::SudoNeedsTerminal),
              explain("SocketException", Cause::Unspecified));
    EXPECT_EQ(explain("NoSuchKind", Cause::Unspecified), "");
}

} // namespace
