// The server clock card and "同步为本机当前时间" against a real sshd with the fake server
// clock 5 minutes ahead: the card shows the offset, the set brings the server to this
// computer's clock, the notice tells the residual and the card reads again. And the question
// before a set that would move the one server's clock by more than 10 minutes.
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
    // This computer's wall clock is hours off in the server's zone: the sync asks first.
    ConfirmationAnswerer answerer(panel);
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000));
    const std::int64_t before = clock.skewNs();
    runTask(panel.syncTimeToServer());
    EXPECT_EQ(answerer.questions.size(), 1);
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

// The real read, except that the first one fails.
QCoro::Task<ClockReading> readUnlessFirst(std::function<QCoro::Task<ClockReading>(SSHConfig)> read,
                                          std::shared_ptr<bool> failFirst, SSHConfig config) {
    if (*failFirst) {
        *failFirst = false;
        throw ClockReadError("the test's first read fails");
    }
    co_return co_await read(config);
}

// The question before a big jump, with one server: the card's last reading judges the jump.
// 取消 leaves the server's clock untouched (no set reaches its `date`), 继续同步 sets it.
class OneServerQuestionSshd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    std::unique_ptr<TestPeer> start(QStringList args) {
        auto peer = TestPeer::startSshd(QStringList{"--fake-clock"} + args);
        hooks.emplace(clockHooks(*peer, dir.filePath("known_hosts")));
        return peer;
    }
    static QString label(const TestPeer& peer) {
        return peer.user() + "@" + peer.host() + ":" + QString::number(peer.port());
    }
    static bool anySet(const TestPeer& peer) {
        for (const QString& c : peer.recordedCommands())
            if (c.contains(" -s ") || c.contains("--set"))
                return true;
        return false;
    }
    QTemporaryDir dir;
    std::optional<ScopedServices> hooks;
    NoticeRecorder notices;
};

TEST_F(OneServerQuestionSshd, AFarJumpAsksNamingTheServerAndCancelLeavesTheClockAlone) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    // Ahead by 2 years, 11 months and 3 days in humanDurationText's units, and an hour.
    const std::int64_t skewS = 92300310 + 3600;
    auto peer = start({"--clock-skew", QString::number(skewS)});
    FakeClock clock(*peer);
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000))
        << panel.serverMessage().toStdString();
    const QString question = "以下服务器的时钟将改变 10 分钟以上：\n" + label(*peer) +
                             "：时钟将拨慢 2 年 11 个月 3 天\n仍要同步吗？";
    {
        ConfirmationAnswerer no(panel, false);
        runTask(panel.syncToLocalNow());
        EXPECT_EQ(no.questions, QStringList{question});
    }
    EXPECT_EQ(clock.sets().size(), 0) << "a set ran although the question was answered 取消";
    EXPECT_FALSE(anySet(*peer)) << peer->recordedCommands().join('\n').toStdString();
    EXPECT_NEAR(double(clock.skewNs()), double(skewS) * 1e9, 1e6);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "已取消同步，没有服务器被改变");
    EXPECT_FALSE(panel.isSettingNow());
    EXPECT_FALSE(panel.canUndo());

    notices.notices.clear();
    {
        ConfirmationAnswerer yes(panel, true);
        runTask(panel.syncToLocalNow());
        EXPECT_EQ(yes.questions, QStringList{question});
    }
    EXPECT_EQ(clock.sets().size(), 1);
    EXPECT_NEAR(double(clock.skewNs()), 0.0, 100e6);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.notices[0].text.startsWith("服务器时间已与本机一致，偏差 "))
        << notices.notices[0].text.toStdString();
}

TEST_F(OneServerQuestionSshd, AFarPickedTimeAsksAndCancelSendsNoSet) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = start({"--clock-zone", "local"});
    FakeClock clock(*peer);
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000));
    pick(panel, QDate(2024, 3, 5), QTime(8, 30));
    {
        ConfirmationAnswerer no(panel, false);
        runTask(panel.syncTimeToServer());
        ASSERT_EQ(no.questions.size(), 1);
        // (The days depend on today's date.)
        EXPECT_TRUE(no.questions[0].startsWith("以下服务器的时钟将改变 10 分钟以上：\n" +
                                               label(*peer) + "：时钟将拨慢 "))
            << no.questions[0].toStdString();
        EXPECT_TRUE(no.questions[0].contains(" 年 ")) << no.questions[0].toStdString();
    }
    EXPECT_EQ(clock.sets().size(), 0);
    EXPECT_FALSE(anySet(*peer));
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "已取消同步，没有服务器被改变");

    notices.notices.clear();
    {
        ConfirmationAnswerer yes(panel, true);
        runTask(panel.syncTimeToServer());
        EXPECT_EQ(yes.questions.size(), 1);
    }
    ASSERT_EQ(clock.sets().size(), 1);
    EXPECT_EQ(clock.sets()[0].toObject().value("asked").toString(), "2024-03-05 08:30:00.000");
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: 2024-03-05 08:30:00.000");
    // The card's read that follows the set ends before the test does.
    EXPECT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 20000));
}

// Nothing is asked when the set stays within 10 minutes, or when no reading is at hand (the
// card's read failed): both go straight on, as before.
TEST_F(OneServerQuestionSshd, ANearJumpOrNoReadingGoesStraightOn) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = start({"--clock-skew", "540", "--clock-zone", "local"});
    FakeClock clock(*peer);
    {
        DateTimes panel;
        ConfirmationAnswerer answerer(panel, false);
        ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000));
        runTask(panel.syncToLocalNow()); // 9 minutes back
        EXPECT_TRUE(answerer.questions.isEmpty()) << answerer.questions.join('\n').toStdString();
        EXPECT_EQ(clock.sets().size(), 1);
        EXPECT_NEAR(double(clock.skewNs()), 0.0, 100e6);
    }

    // The card's first read fails: no offset to judge a three-year jump by.
    ScreenServices h = screenServices();
    auto failFirst = std::make_shared<bool>(true);
    h.readClock = [realRead = h.readClock, failFirst](SSHConfig c) {
        return readUnlessFirst(realRead, failFirst, c);
    };
    ScopedServices failing(h);
    DateTimes panel;
    ConfirmationAnswerer answerer(panel, false);
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "failed"; }, 10000));
    pick(panel, QDate(2024, 3, 5), QTime(8, 30));
    notices.notices.clear();
    runTask(panel.syncTimeToServer());
    EXPECT_TRUE(answerer.questions.isEmpty());
    ASSERT_EQ(clock.sets().size(), 2);
    EXPECT_EQ(clock.sets()[1].toObject().value("asked").toString(), "2024-03-05 08:30:00.000");
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: 2024-03-05 08:30:00.000");
    // The card's read that follows the set ends before the test does.
    EXPECT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 20000));
}

} // namespace
