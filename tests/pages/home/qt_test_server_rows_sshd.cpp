// Three saved servers against three real sshds with fake clocks, one saved with a wrong
// password: one press of "同步为本机当前时间" sets the two others at once, the third row says
// 失败 and why (the password), the notice sums up, and the refusing server sees exactly one
// failed login: the read on open's. The press does not try the refused password again.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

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

// The app's own hooks (each call takes the control and the fleet's hooks in scope when it
// starts, as ScreenServices::app()'s do), with a known_hosts file of the test's own.
ScreenServices fleetHooks(std::vector<SSHConfig> servers, const QString& knownHosts) {
    const auto options = [knownHosts] {
        ClockProbeOptions o;
        o.remote.knownHostsPath = knownHosts;
        o.remote.control = currentCallControl();
        return hookedProbeOptions(std::move(o));
    };
    const auto target = [](const SSHConfig& c) {
        const QString password = c.password;
        return ClockTarget{c.host, c.port.toLongLong(), c.username,
                           [password] { return configPassword(password); }};
    };
    ScreenServices h;
    h.loadConfig = [servers]() -> QCoro::Task<std::optional<SSHConfig>> {
        co_return std::optional<SSHConfig>(servers.front());
    };
    h.loadServers = [servers]() -> QCoro::Task<std::vector<SSHConfig>> {
        co_return std::vector<SSHConfig>(servers);
    };
    h.readClock = [target, options](SSHConfig c) { return readServerClock(target(c), options()); };
    h.setClockToNow = [target, options](SSHConfig c, ClockReading before) {
        return setServerClockToNow(target(c), before, options());
    };
    h.setClockBy = [target, options](SSHConfig c, ClockReading before, std::int64_t delta) {
        return setServerClockBy(target(c), before, delta, options());
    };
    h.runPrivileged = [knownHosts](QString host, qint64 port, QString user, PasswordSource source,
                                   QString command, std::optional<ssh::SecretBytes> input) {
        RemoteCommandOptions o;
        o.knownHostsPath = knownHosts;
        o.control = currentCallControl();
        o.standardInput = std::move(input);
        return runRemoteCommand(host, port, user, source, command,
                                hookedRemoteOptions(std::move(o)));
    };
    return h;
}

SSHConfig configOf(const TestPeer& peer, const QString& password) {
    return SSHConfig(peer.host(), QString::number(peer.port()), peer.user(), password);
}

TEST(ServerRowsSshd, TwoSetOneRefusedAndTheNoticeSaysSo) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    QTemporaryDir dir;
    auto a = TestPeer::startSshd({"--fake-clock", "--clock-skew", "300"});
    auto b = TestPeer::startSshd({"--fake-clock", "--clock-skew", "-120"});
    auto c = TestPeer::startSshd({"--fake-clock", "--clock-skew", "200"});
    FakeClock clockA(*a), clockB(*b), clockC(*c);
    const QString wrong = QStringLiteral("wrong-pw-Zebra");
    ScopedServices hooks(
        fleetHooks({configOf(*a, a->password()), configOf(*b, b->password()), configOf(*c, wrong)},
                   dir.filePath("known_hosts")));
    NoticeRecorder notices;
    LogRecorder log;
    const QString failed = QStringLiteral("Failed password for ") + c->user();

    DateTimes panel;
    ServerListModel* rows = panel.servers();
    ASSERT_TRUE(spinUntil(
        [&] {
            return panel.multiServer() && !panel.isReadingServer() && !rows->row(0).reading &&
                   rows->row(0).clock && rows->row(1).clock && !rows->row(2).readFailure.isEmpty();
        },
        20000));
    EXPECT_EQ(c->serverLogLines(failed).size(), 1) << "the read on open";

    runTask(panel.syncToLocalNow());
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 20000));
    spin(500); // nothing else logs in on its own

    EXPECT_NEAR(double(clockA.skewNs()), 0.0, 100e6);
    EXPECT_NEAR(double(clockB.skewNs()), 0.0, 100e6);
    EXPECT_NEAR(double(clockC.skewNs()), 200e9, 1e6) << "the refused server's clock moved";
    EXPECT_TRUE(clockC.sets().isEmpty());

    auto text = [&](int row, ServerListModel::Role role) {
        return rows->data(rows->index(row), role).toString();
    };
    EXPECT_TRUE(text(0, ServerListModel::StatusRole).startsWith("偏差 "))
        << text(0, ServerListModel::StatusRole).toStdString();
    EXPECT_TRUE(text(1, ServerListModel::StatusRole).startsWith("偏差 "));
    EXPECT_TRUE(text(2, ServerListModel::StatusRole).startsWith("失败"))
        << text(2, ServerListModel::StatusRole).toStdString();
    EXPECT_TRUE(text(2, ServerListModel::ExplanationRole).contains("用户名或密码不对"))
        << text(2, ServerListModel::ExplanationRole).toStdString();
    EXPECT_TRUE(text(2, ServerListModel::ExplanationRole).contains("本次未再登录"))
        << text(2, ServerListModel::ExplanationRole).toStdString();
    // The rows show the clocks read after the set.
    ASSERT_TRUE(rows->row(0).clock);
    EXPECT_NEAR(double(rows->row(0).clock->offsetNs), 0.0, 100e6);

    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "3 台服务器中 2 台已同步");
    EXPECT_NE(notices.notices[0].kind, Notices::Kind::Success);
    EXPECT_TRUE(notices.notices[0].detail.startsWith(serverLabel(configOf(*c, wrong))))
        << notices.notices[0].detail.toStdString();

    // The one failed login of the read on open; none for the press, none after it.
    EXPECT_EQ(c->serverLogLines(failed).size(), 1);
    EXPECT_TRUE(c->recordedCommands().isEmpty());
    for (const QString& line : log.lines) {
        EXPECT_FALSE(line.contains(a->password())) << line.toStdString();
        EXPECT_FALSE(line.contains(wrong)) << line.toStdString();
    }
}

// 撤销 after a far jump: both servers set to a picked day months away (asked first), then
// one press moves each back by the jump it applied. Each server's true skew, as the stand-in
// keeps it, ends within a few milliseconds of where it was; the rows and the notice say so, the
// record holds both sets and both undos, and after the next sync the far jump's 撤销 is gone.
TEST(ServerRowsSshd, UndoAfterAFarPickedTimePutsEveryClockBackWhereItWas) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    QTemporaryDir dir;
    auto a = TestPeer::startSshd({"--fake-clock", "--clock-skew", "300"});
    auto b = TestPeer::startSshd({"--fake-clock", "--clock-skew", "-120"});
    FakeClock clockA(*a), clockB(*b);
    const std::int64_t skewA = clockA.skewNs(), skewB = clockB.skewNs();
    ScreenServices h = fleetHooks({configOf(*a, a->password()), configOf(*b, b->password())},
                                  dir.filePath("known_hosts"));
    std::vector<sync_history::Entry> history;
    h.recordSet = [&history](const sync_history::Entry& e) { history.push_back(e); };
    ScopedServices hooks(h);
    NoticeRecorder notices;

    DateTimes panel;
    ServerListModel* rows = panel.servers();
    ASSERT_TRUE(spinUntil(
        [&] {
            return panel.multiServer() && !panel.isReadingServer() && rows->row(0).clock &&
                   rows->row(1).clock;
        },
        20000));
    panel._selectDateTime();
    panel.answerDatePicker(true, 2029, 6, 1);
    panel.answerTimePicker(true, 12, 0);
    auto pending = panel.syncTimeToServer();
    ASSERT_TRUE(spinUntil([&] { return !panel.confirmQuestion().isEmpty(); }));
    EXPECT_TRUE(panel.confirmQuestion().contains(serverLabel(configOf(*a, a->password()))));
    EXPECT_TRUE(panel.confirmQuestion().contains(serverLabel(configOf(*b, b->password()))));
    panel.answerConfirmation(true);
    runTask(std::move(pending));
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 20000));
    constexpr std::int64_t kDay = 86400LL * clock::kNsPerSecond;
    ASSERT_GT(std::llabs(clockA.skewNs() - skewA), 100 * kDay) << "the set did not happen";
    ASSERT_GT(std::llabs(clockB.skewNs() - skewB), 100 * kDay);
    ASSERT_TRUE(panel.canUndo());

    notices.notices.clear();
    runTask(panel.undo());
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 20000));
    // The jump taken back is the one applied, to the stand-in's own record of the skew.
    EXPECT_NEAR(double(clockA.skewNs() - skewA), 0.0, 5e6)
        << "ms off: " << double(clockA.skewNs() - skewA) / 1e6;
    EXPECT_NEAR(double(clockB.skewNs() - skewB), 0.0, 5e6)
        << "ms off: " << double(clockB.skewNs() - skewB) / 1e6;
    const auto status = [&](int row) {
        return rows->data(rows->index(row), ServerListModel::StatusRole).toString();
    };
    // 5 minutes ahead and 2 behind again (to the display's rounding: "4 分 59 秒" is as good).
    EXPECT_TRUE(status(0).startsWith("已撤销，服务器比本机快 ")) << status(0).toStdString();
    EXPECT_TRUE(status(1).startsWith("已撤销，服务器比本机慢 ")) << status(1).toStdString();
    for (int row : {0, 1})
        EXPECT_FALSE(rows->row(row).failed);
    std::printf("undo: skew back to within %.3f ms and %.3f ms\n",
                double(clockA.skewNs() - skewA) / 1e6, double(clockB.skewNs() - skewB) / 1e6);
    ASSERT_FALSE(notices.notices.empty());
    EXPECT_EQ(notices.notices[0].text, "2 台服务器中 2 台已撤销");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);
    EXPECT_FALSE(panel.canUndo()) << "one undo per sync";

    // The record: the two sets, then the two undos with what they read back.
    ASSERT_EQ(history.size(), 4u);
    int undos = 0;
    for (const sync_history::Entry& e : history) {
        EXPECT_TRUE(e.error.isEmpty()) << e.error.toStdString();
        if (e.action != "undo")
            continue;
        ++undos;
        // Read before: the far clock; read back: the clock put back, minutes off this one.
        ASSERT_TRUE(e.offsetBeforeMs.has_value());
        EXPECT_GT(std::abs(*e.offsetBeforeMs), 100.0 * 86400e3);
        ASSERT_TRUE(e.residualMs.has_value());
        EXPECT_GT(std::abs(*e.residualMs), 100e3);
        EXPECT_LT(std::abs(*e.residualMs), 400e3);
    }
    EXPECT_EQ(undos, 2);

    // The next sync has its own 撤销 (its own small jumps): the far one is gone for good.
    runTask(panel.syncToLocalNow());
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 20000));
    const std::vector<std::int64_t> jumps = panel.undoJumps();
    ASSERT_EQ(jumps.size(), 2u);
    for (std::int64_t jump : jumps)
        EXPECT_LT(std::llabs(jump), 400 * clock::kNsPerSecond);
}

// The card's one server: the same undo of a far picked time. Its jump is judged when the set
// starts, long by the connection, login and sudo before the server's date ran; the card's
// read after the set makes it exact, so the clock comes back to within a few milliseconds.
TEST(ServerRowsSshd, UndoOfTheOneServersFarPickedTimePutsItsClockBackWhereItWas) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    QTemporaryDir dir;
    auto a = TestPeer::startSshd({"--fake-clock", "--clock-skew", "300"});
    FakeClock clockA(*a);
    const std::int64_t skewA = clockA.skewNs();
    ScreenServices h = fleetHooks({configOf(*a, a->password())}, dir.filePath("known_hosts"));
    ScopedServices hooks(h);
    NoticeRecorder notices;

    DateTimes panel;
    ASSERT_TRUE(
        spinUntil([&] { return !panel.isReadingServer() && panel.serverReading(); }, 20000));
    ASSERT_FALSE(panel.multiServer());
    panel._selectDateTime();
    panel.answerDatePicker(true, 2029, 6, 1);
    panel.answerTimePicker(true, 12, 0);
    auto pending = panel.syncTimeToServer();
    ASSERT_TRUE(spinUntil([&] { return !panel.confirmQuestion().isEmpty(); }));
    panel.answerConfirmation(true);
    const std::int64_t setAt = localNowNs();
    runTask(std::move(pending));
    ASSERT_TRUE(spinUntil(
        [&] {
            return !panel.isReadingServer() && panel.serverReading() &&
                   panel.serverReading()->readAtNs > setAt;
        },
        20000))
        << "no read after the set";
    constexpr std::int64_t kDay = 86400LL * clock::kNsPerSecond;
    ASSERT_GT(std::llabs(clockA.skewNs() - skewA), 100 * kDay) << "the set did not happen";
    ASSERT_TRUE(panel.canUndo());

    runTask(panel.undo());
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 20000));
    EXPECT_NEAR(double(clockA.skewNs() - skewA), 0.0, 5e6)
        << "ms off: " << double(clockA.skewNs() - skewA) / 1e6;
    std::printf("undo of the one server: skew back to within %.3f ms\n",
                double(clockA.skewNs() - skewA) / 1e6);
    EXPECT_FALSE(panel.canUndo()) << "one undo per sync";
}

} // namespace
