// The sync against a real OpenSSH server on loopback (tests/interop's private sshd, which
// records `date -s` commands and checks the text with `date -d` instead of setting the clock).
// The test user is not root, so the command goes as `sudo -S -p '' date -s "…"` with the
// password on its standard input (the recorder reads that line; real sudo is tested in
// tests/interop/interop_clock_sudo_test.cpp).
#include <gtest/gtest.h>

#include <memory>

#include <QDir>
#include <QTemporaryDir>

#include "home_test_support.h"
#include "peer_fixture.h"
#include "run_task.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// The real settings store is bypassed (the record comes from the peer); the real SSH client
// runs with a known_hosts file of the test's own.
ScreenServices serverHooks(const TestPeer& peer, const QString& knownHosts, QString port = {}) {
    ScreenServices h;
    const SSHConfig config(peer.host(), port.isEmpty() ? QString::number(peer.port()) : port,
                           peer.user(), peer.password());
    h.loadConfig = [config]() -> QCoro::Task<std::optional<SSHConfig>> { co_return config; };
    h.runRemote = [knownHosts](QString host, qint64 p, QString user, PasswordSource source,
                               QString command) {
        RemoteCommandOptions options;
        options.knownHostsPath = knownHosts;
        return runRemoteCommand(host, p, user, source, command, options);
    };
    h.runPrivileged = [knownHosts](QString host, qint64 p, QString user, PasswordSource source,
                                   QString command, std::optional<ssh::SecretBytes> input) {
        RemoteCommandOptions options;
        options.knownHostsPath = knownHosts;
        options.standardInput = std::move(input);
        return runRemoteCommand(host, p, user, source, command, options);
    };
    return h;
}

class HomeSyncServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString knownHosts() const { return dir.filePath("known_hosts"); }
    QTemporaryDir dir;
};

TEST_F(HomeSyncServer, PickedDateTimeIsSetOnTheServerAndNamedInTheNotice) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    ScopedServices hooks(serverHooks(*peer, knownHosts()));
    NoticeRecorder notices;
    LogRecorder log;

    DateTimes panel;
    pick(panel, QDate(2024, 3, 5), QTime(8, 30));
    runTask(panel.syncTimeToServer());

    EXPECT_EQ(peer->recordedCommands(),
              QStringList{R"(sudo -S -p '' date -s "2024-03-05 08:30:00.000")"});
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: 2024-03-05 08:30:00.000");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);
    EXPECT_FALSE(panel.isSyncing());

    ASSERT_GE(log.lines.size(), 4);
    EXPECT_EQ(log.lines[0], "开始");
    EXPECT_EQ(log.lines[1], "host: 127.0.0.1");
    EXPECT_EQ(log.lines[2], QStringLiteral("port: %1").arg(peer->port()));
    EXPECT_EQ(log.lines[3], "username: sshclock-test");
    // Every line, the SSH layer's debug and trace lines included, leaves the password out.
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(peer->password())) << line.toStdString();
}

TEST_F(HomeSyncServer, UnpickedSelectionGoesOutWithItsFraction) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    ScopedServices hooks(serverHooks(*peer, knownHosts()));
    NoticeRecorder notices;
    DateTimes panel;
    const QString text = panel.selectedText();
    runTask(panel.syncTimeToServer());
    EXPECT_EQ(peer->recordedCommands(), QStringList{"sudo -S -p '' date -s \"" + text + "\""});
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success)
        << notices.notices[0].text.toStdString();
}

TEST_F(HomeSyncServer, PortWithWhiteSpaceOrInHexReachesTheServer) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    const QString ports[] = {QStringLiteral(" %1 ").arg(peer->port()),
                             QStringLiteral("0x%1").arg(peer->port(), 0, 16)};
    for (const QString& port : ports) {
        ScopedServices hooks(serverHooks(*peer, knownHosts(), port));
        NoticeRecorder notices;
        DateTimes panel;
        runTask(panel.syncTimeToServer());
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success)
            << port.toStdString() << ": " << notices.notices[0].text.toStdString();
    }
    EXPECT_EQ(peer->recordedCommands().size(), 2);
}

TEST_F(HomeSyncServer, ADateThatFailsOnTheServerIsReportedAsAFailure) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--date-fails"});
    ScopedServices hooks(serverHooks(*peer, knownHosts()));
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Failure);
    EXPECT_EQ(notices.notices[0].text,
              "同步失败: RemoteCommandError(date exited with status 1: date: cannot set date: "
              "Operation not permitted)");
    EXPECT_FALSE(panel.isSyncing());
}

// The notice bar is the window's: closing the screen mid-sync loses nothing.
TEST_F(HomeSyncServer, ClosingThePanelMidSyncStillTellsTheOutcomeAndTheServerGetsTheCommand) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();
    ScopedServices hooks(serverHooks(*peer, knownHosts()));
    NoticeRecorder notices;
    auto panel = std::make_unique<DateTimes>();
    pick(*panel, QDate(2024, 3, 5), QTime(8, 30));
    auto running = panel->syncTimeToServer(); // now waiting on the network
    panel.reset();
    runTask(std::move(running));
    EXPECT_EQ(peer->recordedCommands(),
              QStringList{R"(sudo -S -p '' date -s "2024-03-05 08:30:00.000")"});
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: 2024-03-05 08:30:00.000");
}

TEST_F(HomeSyncServer, NoSettingsFileFailsBeforeAnyConnection) {
    // The real settings store, in a working directory without ssh_config.json.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    ScopedServices hooks(ScreenServices::app());
    NoticeRecorder notices;
    LogRecorder log;
    {
        DateTimes panel;
        runTask(panel.syncTimeToServer());
        EXPECT_FALSE(panel.isSyncing());
    }
    QDir::setCurrent(saved);

    ASSERT_GE(log.lines.size(), 2);
    EXPECT_EQ(log.lines[0], "开始");
    EXPECT_EQ(log.lines[1], "配置文件不存在");
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.startsWith("host: ")) << line.toStdString();
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "同步失败: Exception: 请先在SSH设置页面配置连接信息");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Failure);
}

} // namespace
