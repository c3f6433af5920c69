// The home screen as a login that is not root, against a real sshd whose date and hwclock are
// the fake server clock's stand-ins and real sudo with the fixture's rule for them
// (sshd_fixture.py --sudo): the picked time and "同步为本机当前时间" set through sudo, with and
// without the hardware clock; each way sudo refuses in plain words; the NTP warning as the
// stand-in timedatectl reports it. The app's own debug and trace lines are kept, to look for
// the password in.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "failure_explanation.h"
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

// The app's own hooks, with a known_hosts file of the test's own.
ScreenServices sudoHooks(const TestPeer& peer, const QString& knownHosts) {
    const SSHConfig config(peer.host(), QString::number(peer.port()), peer.user(), peer.password());
    const auto target = [](const SSHConfig& c) {
        const QString password = c.password;
        return ClockTarget{c.host, c.port.toLongLong(), c.username,
                           [password] { return configPassword(password); }};
    };
    ClockProbeOptions options;
    options.remote.knownHostsPath = knownHosts;
    ClockProbeOptions withHwclock = options;
    withHwclock.hwclock = true;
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
    h.setClockToNowWithHwclock = [target, withHwclock](SSHConfig c, ClockReading before) {
        return setServerClockToNow(target(c), before, withHwclock);
    };
    return h;
}

class SudoSshd : public ::testing::Test {
protected:
    void SetUp() override {
        SSHCLOCK_REQUIRE_TEST_PEERS();
        ASSERT_TRUE(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    }
    QString knownHosts() const { return dir.filePath("known_hosts"); }
    QTemporaryDir dir;
};

TEST_F(SudoSshd, PickedTimeAndNowWithAndWithoutTheHardwareClock) {
    // As on a stock Debian or Ubuntu server: no password logins as root.
    auto peer = TestPeer::startSshd({"--fake-clock", "--sudo", "password", "--clock-skew", "300",
                                     "-o", "PermitRootLogin=prohibit-password"});
    FakeClock clock(*peer);
    ScopedServices hooks(sudoHooks(*peer, knownHosts()));
    NoticeRecorder notices;
    LogRecorder log;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000))
        << panel.serverMessage().toStdString();

    // The picked-time sync, the box off: through sudo, no hwclock.
    const QString text = panel.selectedText();
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "时间同步成功！服务器时间已设置为: " + text);
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);
    ASSERT_EQ(clock.sets().size(), 1);
    EXPECT_EQ(clock.sets()[0].toObject()["asked"].toString(), text);
    EXPECT_EQ(clock.sets()[0].toObject()["euid"].toInt(), 0);
    EXPECT_TRUE(clock.hwclockRuns().isEmpty());

    // Set to now with the box on: the hardware clock follows, through sudo as well.
    clock.setSkewNs(300'000'000'000);
    panel.setWriteHardwareClock(true);
    runTask(panel.syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_EQ(notices.notices[1].kind, Notices::Kind::Success)
        << notices.notices[1].text.toStdString();
    EXPECT_TRUE(notices.notices[1].text.endsWith("，已写入硬件时钟"))
        << notices.notices[1].text.toStdString();
    EXPECT_NEAR(double(clock.skewNs()), 0.0, 100e6);
    ASSERT_EQ(clock.hwclockRuns().size(), 1);
    EXPECT_EQ(clock.hwclockRuns()[0].toObject()["euid"].toInt(), 0);

    // A server without a real-time clock: the time is set, the notice says what was not.
    clock.set("hwclock", "fail");
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(notices.notices.size(), 3u);
    EXPECT_EQ(notices.notices[2].kind, Notices::Kind::Default);
    EXPECT_TRUE(notices.notices[2].text.startsWith("服务器系统时间已设置为: "));
    EXPECT_TRUE(notices.notices[2].text.endsWith(
        "，但硬件时钟未写入: hwclock: Cannot access the Hardware Clock via any known method."))
        << notices.notices[2].text.toStdString();
    EXPECT_EQ(clock.sets().size(), 3);
    EXPECT_EQ(clock.hwclockRuns().size(), 2);
    // The card's read after the last sync ends before the server does.
    EXPECT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 10000));

    // The password went on stdin only: no command, log, debug or trace line holds it.
    EXPECT_FALSE(log.lines.filter("trace: ").isEmpty());
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(peer->password())) << line.toStdString();
    for (const QString& command : peer->recordedCommands())
        EXPECT_FALSE(command.contains(peer->password())) << command.toStdString();
}

struct RefusalCase {
    const char* name;
    QStringList args;
    QString notice; // how the red notice starts
    Cause cause;    // the explanation's row (SudoError)
};

class SudoSshdRefusal : public SudoSshd, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SudoSshdRefusal, BothSyncsExplainItAndLeaveTheClock) {
    auto peer =
        TestPeer::startSshd(QStringList{"--fake-clock", "--clock-skew", "60"} + GetParam().args);
    FakeClock clock(*peer);
    ScopedServices hooks(sudoHooks(*peer, knownHosts()));
    NoticeRecorder notices;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000));
    runTask(panel.syncTimeToServer());
    runTask(panel.syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 2u);
    for (const PostedNotice& n : notices.notices) {
        EXPECT_EQ(n.kind, Notices::Kind::Failure);
        EXPECT_TRUE(n.text.startsWith(GetParam().notice)) << n.text.toStdString();
        EXPECT_TRUE(n.text.contains("（服务器: ")) << n.text.toStdString();
        // Real sudo's answer finds the row for its refusal, not the kind's fallback.
        const QString row = QString::fromStdString(explain("SudoError", GetParam().cause));
        ASSERT_FALSE(row.isEmpty());
        EXPECT_EQ(n.detail, row) << n.detail.toStdString();
    }
    // Kept in the server card after the notices (the card's read after the sync is fine).
    EXPECT_EQ(panel.explanation(), QString::fromStdString(explain("SudoError", GetParam().cause)));
    EXPECT_TRUE(clock.sets().isEmpty());
    EXPECT_EQ(clock.skewNs(), 60'000'000'000);
    EXPECT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 10000));
}

INSTANTIATE_TEST_SUITE_P(
    Sudo, SudoSshdRefusal,
    ::testing::Values(RefusalCase{"WrongPassword",
                                  {"--sudo", "targetpw"},
                                  "同步失败: sudo 没有接受该用户的登录密码",
                                  Cause::SudoPasswordRefused},
                      RefusalCase{"NotInSudoers",
                                  {"--sudo", "norule"},
                                  "同步失败: 服务器不允许该用户通过 sudo 设置时间",
                                  Cause::SudoNotAllowed},
                      RefusalCase{"RequireTty",
                                  {"--sudo", "requiretty"},
                                  "同步失败: 服务器的 sudo 要求终端 (requiretty)",
                                  Cause::SudoNeedsTerminal},
                      RefusalCase{"NoSudo",
                                  {"--no-sudo-on-path"},
                                  "同步失败: 服务器上没有 sudo",
                                  Cause::SudoNotInstalled}),
    [](const auto& info) { return std::string(info.param.name); });

// "同步为本机当前时间" and the card's read explain their failures too, and the card keeps the
// explanation in view.
TEST_F(SudoSshd, NowAndTheCardsReadExplainTheirFailures) {
    auto peer = TestPeer::startSshd({"--fake-clock", "--sudo", "password", "--clock-skew", "60"});
    FakeClock clock(*peer);
    ScopedServices hooks(sudoHooks(*peer, knownHosts()));
    NoticeRecorder notices;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000));
    // The first read recorded the server's key, and says so.
    EXPECT_TRUE(panel.explanation().startsWith("已记录服务器主机密钥"))
        << panel.explanation().toStdString();

    struct Case {
        const char* mode;
        const char* kind;
        Cause cause;
    };
    const Case cases[] = {{"refuse", "ClockSetError", Cause::NotPermitted},
                          {"ignore", "ClockNotSetError", Cause::Unspecified}};
    for (const Case& c : cases) {
        clock.set("mode", c.mode);
        notices.notices.clear();
        runTask(panel.syncToLocalNow());
        ASSERT_EQ(notices.notices.size(), 1u) << c.mode;
        const PostedNotice& n = notices.notices[0];
        EXPECT_EQ(n.kind, Notices::Kind::Failure) << c.mode;
        EXPECT_TRUE(n.text.startsWith(QString("同步失败: ") + c.kind)) << n.text.toStdString();
        const QString row = QString::fromStdString(explain(c.kind, c.cause));
        ASSERT_FALSE(row.isEmpty()) << c.mode;
        if (c.cause != Cause::Unspecified) {
            EXPECT_NE(row, QString::fromStdString(explain(c.kind, Cause::Unspecified)));
        }
        EXPECT_EQ(n.detail, row) << c.mode;
        // The read that follows succeeds and leaves the explanation in place.
        EXPECT_EQ(panel.explanation(), row) << c.mode;
    }

    // A read that fails (the settings now hold a wrong password) explains itself in the card;
    // the read button starts afresh.
    ScreenServices wrong = sudoHooks(*peer, knownHosts());
    wrong.loadConfig = [&peer] {
        return loadConfig(SSHConfig(peer->host(), QString::number(peer->port()), peer->user(),
                                    "not-the-password"));
    };
    ScopedServices wrongHooks(wrong);
    panel._readServerClock();
    EXPECT_EQ(panel.explanation(), "");
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "failed"; }, 20000));
    EXPECT_EQ(panel.explanation(),
              QString::fromStdString(explain("AuthenticationFailedError", Cause::Unspecified)));
}

TEST_F(SudoSshd, TheNtpWarningFollowsWhatTheServerReports) {
    for (const char* ntp : {"yes", "no", "absent"}) {
        auto peer = TestPeer::startSshd({"--fake-clock", "--clock-ntp", ntp});
        ScopedServices hooks(sudoHooks(*peer, knownHosts()));
        DateTimes panel;
        ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 10000));
        EXPECT_EQ(panel.serverNtpWarning(),
                  QString(ntp) == "yes" ? "服务器已启用自动对时 (NTP)，设置的时间可能被覆盖" : "")
            << ntp;
    }
}

} // namespace
