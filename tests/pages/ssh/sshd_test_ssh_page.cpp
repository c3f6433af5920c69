// The settings screen's connection test against a real OpenSSH sshd on loopback (the private
// fixture of tests/interop, which records commands instead of running them), with the real
// runRemoteCommand and a known_hosts file of the test's own.

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThread>

#include "date_times.h"
#include "fake_services.h"
#include "interop_support.h"
#include "peer_fixture.h"
#include "run_task.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

const QString kTestCommand = QStringLiteral("echo \"SSH connection test successful\"");

class SSHPageSshdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        knownHosts = dir.filePath("known_hosts");
        fake.install(); // store stand-ins: no file, no keyring entry
        screenServices().runRemote = realRemote(knownHosts);
        screenServices().runWithLogin =
            [path = knownHosts](QString host, qint64 port, QString user, PasswordSource password,
                                QString command, RemoteCommandOptions options) {
                options.knownHostsPath = path;
                options.debugSink = [](const QString&) {};
                options.traceSink = [](const QString&) {};
                return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                        std::move(command), std::move(options));
            };
    }
    void TearDown() override { resetScreenServices(); }

    // The real client, with this test's known_hosts and without the diagnostic lines.
    static decltype(ScreenServices::runRemote) realRemote(QString knownHostsPath) {
        return [knownHostsPath](QString host, qint64 port, QString user, PasswordSource password,
                                QString command) {
            RemoteCommandOptions options;
            options.knownHostsPath = knownHostsPath;
            options.debugSink = [](const QString&) {};
            options.traceSink = [](const QString&) {};
            return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                    std::move(command), std::move(options));
        };
    }

    static std::unique_ptr<TestPeer> startPeer(QStringList args = {}) {
        return TestPeer::startSshd(args << "--host-key-algorithms"
                                        << "ssh-ed25519");
    }

    static void fill(SSHPage& page, const TestPeer& peer, QString password) {
        page.setHostText(peer.host());
        page.setPortText(QString::number(peer.port()));
        page.setUsernameText(peer.user());
        page.setPasswordText(password);
    }

    // Runs the test press as the button does and returns once the test has ended, noting
    // whether _isLoading was set the whole time the real call was under way.
    void pressTest(SSHPage& page) {
        page._testConnection();
        EXPECT_TRUE(page.isLoading());
        ASSERT_TRUE(spinUntil([&] { return !page.isLoading(); }, 60000));
    }

    QTemporaryDir dir;
    QString knownHosts;
    FakeServices fake;
    NoticeLog notices;
};

TEST_F(SSHPageSshdTest, ASuccessThenAWrongPasswordClearsTheBanner) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = startPeer();
    SSHPage page;
    fill(page, *peer, peer->password());
    pressTest(page);
    EXPECT_TRUE(page.isConnected());
    ASSERT_EQ(notices.entries.size(), 1u);
    EXPECT_EQ(notices.entries[0].text, "连接成功！");
    EXPECT_EQ(peer->recordedCommands(), QStringList{kTestCommand});

    notices.entries.clear();
    page.setPasswordText("not the password");
    pressTest(page);
    EXPECT_FALSE(page.isConnected());
    ASSERT_EQ(notices.entries.size(), 1u);
    EXPECT_EQ(notices.entries[0].text,
              "连接失败: AuthenticationFailedError(All authentication methods failed)");
    EXPECT_EQ(notices.entries[0].kind, Notices::Kind::Default);
    // Both buttons came back: a new test can start.
    EXPECT_FALSE(page.isLoading());
    EXPECT_EQ(peer->recordedCommands(), QStringList{kTestCommand});
}

// 密钥文件 with an encrypted key on a server that takes keys only: the stored passphrase opens
// the key, no password is needed.
TEST_F(SSHPageSshdTest, AnEncryptedKeyFileLogsInWhereThePasswordIsRefused) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    openToTheTestUser(dir.path());
    const QString key = makeTestKey(dir.filePath("id"), "ed25519", 0, "page phrase");
    auto peer = startPeer(
        {"-o", "PubkeyAuthentication=yes", "-o",
         "AuthorizedKeysFile=" + writeAuthorizedKeys(dir.filePath("authorized_keys"), {key}), "-o",
         "PasswordAuthentication=no"});
    SSHPage page;
    fill(page, *peer, "");
    page.setLoginMethod(1);
    page.setKeyFileText(key);
    page.setPassphraseText("page phrase");
    pressTest(page);
    EXPECT_TRUE(page.isConnected()) << page.explanation().toStdString();
    EXPECT_EQ(peer->serverLogLines("Accepted publickey for sshclock-test").size(), 1);
    EXPECT_EQ(peer->recordedCommands(), QStringList{kTestCommand});
}

TEST_F(SSHPageSshdTest, NoServerOnThePortIsAFailedTest) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = startPeer();
    const quint16 port = peer->port();
    const QString user = peer->user();
    peer->stop();
    SSHPage page;
    page.setHostText("127.0.0.1");
    page.setPortText(QString::number(port));
    page.setUsernameText(user);
    page.setPasswordText("x");
    pressTest(page);
    EXPECT_FALSE(page.isConnected());
    ASSERT_EQ(notices.entries.size(), 1u);
    EXPECT_TRUE(notices.entries[0].text.startsWith("连接失败: "))
        << notices.entries[0].text.toStdString();
    EXPECT_GT(notices.entries[0].text.size(), QString("连接失败: ").size());
}

// Port texts that read as the same number reach the same server.
TEST_F(SSHPageSshdTest, SignedSpacedAndHexPortsReachTheServer) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = startPeer();
    const QString decimal = QString::number(peer->port());
    const QString texts[] = {" " + decimal + " ", "+" + decimal,
                             "0x" + QString::number(peer->port(), 16)};
    SSHPage page;
    fill(page, *peer, peer->password());
    for (const auto& text : texts) {
        SCOPED_TRACE(text.toStdString());
        notices.entries.clear();
        page.setPortText(text);
        pressTest(page);
        ASSERT_EQ(notices.entries.size(), 1u);
        EXPECT_EQ(notices.entries[0].text, "连接成功！");
    }
    EXPECT_EQ(peer->recordedCommands().size(), 3);
}

// Moves this test process into a network namespace of its own with only its loopback up, so
// that port 22 is free there whatever the machine runs on its own port 22 (a system sshd,
// usually). The peer started afterwards inherits it. Needs root, as the peers do.
void enterPrivateNetwork() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const int error = errno;
    ::close(fd);
    ASSERT_TRUE(up) << "bringing lo up: " << std::strerror(error);
}

// " 22 ", "+22" and "0x16" on the SSH port itself, in a private network namespace where
// port 22 is always free.
TEST_F(SSHPageSshdTest, PortTwentyTwoSpelledThreeWays) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
    auto peer = startPeer({"--port", "22"});
    SSHPage page;
    fill(page, *peer, peer->password());
    for (const char* text : {" 22 ", "+22", "0x16"}) {
        SCOPED_TRACE(text);
        notices.entries.clear();
        page.setPortText(text);
        pressTest(page);
        ASSERT_EQ(notices.entries.size(), 1u);
        EXPECT_EQ(notices.entries[0].text, "连接成功！");
    }
    EXPECT_EQ(peer->recordedCommands().size(), 3);
}

// The home screen's sync, with the peer's settings and the same known_hosts file; the
// settings screen's stand-ins are back in place afterwards.
QString syncOnce(const TestPeer& peer, const QString& knownHosts) {
    const ScreenServices before = screenServices();
    screenServices().loadConfig = [&peer]() -> QCoro::Task<std::optional<SSHConfig>> {
        co_return SSHConfig(peer.host(), QString::number(peer.port()), peer.user(),
                            peer.password());
    };
    // Only the sync's own connection: the home screen's server clock card does not read here.
    screenServices().readClock = nullptr;
    screenServices().setClockToNow = nullptr;
    screenServices().runRemote = [knownHosts](QString host, qint64 port, QString user,
                                              PasswordSource password, QString command) {
        RemoteCommandOptions options;
        options.knownHostsPath = knownHosts;
        options.debugSink = [](const QString&) {};
        options.traceSink = [](const QString&) {};
        return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                std::move(command), std::move(options));
    };
    QString notice;
    auto connection = QObject::connect(Notices::instance(), &Notices::posted,
                                       [&](const QString& text) { notice = text; });
    DateTimes panel;
    runTask(panel.syncTimeToServer());
    QObject::disconnect(connection);
    screenServices() = before;
    return notice;
}

// Another server on the same host and port, with another host key.
std::unique_ptr<TestPeer> impostorOn(quint16 port) {
    for (int attempt = 0;; ++attempt) {
        try {
            return TestPeer::startSshd({"--port", QString::number(port), "--host-keys",
                                        "ed25519-alt", "--host-key-algorithms", "ssh-ed25519"});
        } catch (const std::exception&) {
            if (attempt == 10)
                throw;
            QThread::msleep(300); // the old sshd may not have let go of the port yet
        }
    }
}

TEST_F(SSHPageSshdTest, AKeyLearntByATestIsCheckedByALaterSync) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = startPeer();
    const quint16 port = peer->port();
    {
        SSHPage page;
        fill(page, *peer, peer->password());
        pressTest(page);
        ASSERT_TRUE(page.isConnected());
    }
    // The same server passes the sync.
    EXPECT_TRUE(syncOnce(*peer, knownHosts).startsWith("时间同步成功！"));
    peer->stop();

    auto impostor = impostorOn(port);
    const QString notice = syncOnce(*impostor, knownHosts);
    EXPECT_EQ(notice,
              "同步失败: AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(impostor->recordedCommands().isEmpty());
}

TEST_F(SSHPageSshdTest, AKeyLearntByASyncIsCheckedByALaterTest) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = startPeer();
    const quint16 port = peer->port();
    ASSERT_TRUE(syncOnce(*peer, knownHosts).startsWith("时间同步成功！"));
    {
        SSHPage page;
        fill(page, *peer, peer->password());
        pressTest(page);
        EXPECT_TRUE(page.isConnected());
    }
    peer->stop();

    auto impostor = impostorOn(port);
    notices.entries.clear();
    SSHPage page;
    fill(page, *impostor, impostor->password());
    pressTest(page);
    EXPECT_FALSE(page.isConnected());
    ASSERT_EQ(notices.entries.size(), 1u);
    EXPECT_EQ(notices.entries[0].text,
              "连接失败: AuthenticationAbortedError(Connection closed before authentication)");
    // The impostor never got as far as a command (nor a password).
    EXPECT_TRUE(impostor->recordedCommands().isEmpty());
}

} // namespace
