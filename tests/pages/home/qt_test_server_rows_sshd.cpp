// Three saved servers against three real sshds with fake clocks, one saved with a wrong
// password: one press of "同步为本机当前时间" sets the two others at once, the third row says
// 失败 and why (the password), the notice sums up, and the refusing server sees exactly one
// failed login: the read on open's. The press does not try the refused password again.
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

ScreenServices fleetHooks(std::vector<SSHConfig> servers, const QString& knownHosts) {
    ClockProbeOptions options;
    options.remote.knownHostsPath = knownHosts;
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
    h.readClock = [target, options](SSHConfig c) { return readServerClock(target(c), options); };
    h.setClockToNow = [target, options](SSHConfig c, ClockReading before) {
        return setServerClockToNow(target(c), before, options);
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

} // namespace
