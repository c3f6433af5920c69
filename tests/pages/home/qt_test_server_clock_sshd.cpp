// The server clock card and "同步为本机当前时间" against a real sshd with the fake server
// clock 5 minutes ahead: the card shows the offset, the set brings the server to this
// computer's clock, the notice tells the residual and the card reads again.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "fake_clock_support.h"
#include "home_test_support.h"
#include "peer_fixture.h"
#include "run_task.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

QCoro::Task<std::optional<QString>> configPassword(QString password) {
    co_return password;
}

QCoro::Task<std::optional<SSHConfig>> loadConfig(SSHConfig config) {
    co_return config;
}

ScreenServices clockHooks(const TestPeer& peer, const QString& knownHosts) {
    const SSHConfig config(peer.host(), QString::number(peer.port()), peer.user(), peer.password());
    ClockProbeOptions options;
    options.remote.knownHostsPath = knownHosts;
    const auto target = [](const SSHConfig& c) {
        const QString password = c.password;
        return ClockTarget{c.host, c.port.toLongLong(), c.username,
                           [password] { return configPassword(password); }};
    };
    ScreenServices h;
    h.loadConfig = [config] { return loadConfig(config); };
    h.runRemote = [knownHosts](QString host, qint64 port, QString user, PasswordSource source,
                               QString command) {
        RemoteCommandOptions o;
        o.knownHostsPath = knownHosts;
        return runRemoteCommand(host, port, user, source, command, o);
    };
    h.runPrivileged = [knownHosts](QString host, qint64 port, QString user, PasswordSource source,
                                   QString command, std::optional<ssh::SecretBytes> input) {
        RemoteCommandOptions o;
        o.knownHostsPath = knownHosts;
        o.standardInput = std::move(input);
        return runRemoteCommand(host, port, user, source, command, o);
    };
    h.readClock = [target, options](SSHConfig c) { return readServerClock(target(c), options); };
    h.setClockToNow = [target, options](SSHConfig c, ClockReading before) {
        return setServerClockToNow(target(c), before, options);
    };
    return h;
}

TEST(ServerClockSshd, FiveMinutesOffThenOnePressAndTheServerAgrees) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    QTemporaryDir dir;
    auto peer = TestPeer::startSshd({"--fake-clock", "--clock-skew", "300"});
    FakeClock clock(*peer);
    ScopedServices hooks(clockHooks(*peer, dir.filePath("known_hosts")));
    NoticeRecorder notices;
    LogRecorder log;

    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000))
        << panel.serverMessage().toStdString();
    EXPECT_TRUE(panel.serverOffsetText().startsWith("服务器比本机快 "))
        << panel.serverOffsetText().toStdString();
    EXPECT_NEAR(double(panel.serverReading()->offsetNs), 300e9, 100e6);

    runTask(panel.syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success)
        << notices.notices[0].text.toStdString();
    EXPECT_TRUE(notices.notices[0].text.startsWith("服务器时间已与本机一致，偏差 "))
        << notices.notices[0].text.toStdString();
    EXPECT_NEAR(double(clock.skewNs()), 0.0, 100e6);
    // The card read again after the set.
    ASSERT_TRUE(panel.serverReading());
    EXPECT_NEAR(double(panel.serverReading()->offsetNs), 0.0, 100e6);
    EXPECT_EQ(peer->recordedCommands().size(), 4); // open, fresh reading, set, read again
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(peer->password())) << line.toStdString();
}

TEST(ServerClockSshd, ThePickedTimeSyncIsReadBackOnTheCard) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    QTemporaryDir dir;
    auto peer = TestPeer::startSshd({"--fake-clock", "--clock-zone", "+0800"});
    FakeClock clock(*peer);
    ScopedServices hooks(clockHooks(*peer, dir.filePath("known_hosts")));
    NoticeRecorder notices;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000));
    const std::int64_t before = clock.skewNs();
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.notices[0].text.startsWith("时间同步成功！服务器时间已设置为: "));
    // The selection, read on the server in its zone (+08:00), lands 8 hours before local.
    ASSERT_TRUE(spinUntil(
        [&] {
            return clock.skewNs() != before && !panel.isReadingServer() &&
                   peer->recordedCommands().size() == 3;
        },
        10000));
    EXPECT_EQ(clock.sets().size(), 1);
    const double expected = double(localZoneOffsetSeconds() - 8 * 3600) * 1e9;
    EXPECT_NEAR(double(clock.skewNs()), expected, 5e9);
    // And the card shows it.
    EXPECT_NEAR(double(panel.serverReading()->offsetNs), expected, 5e9);
}

} // namespace
