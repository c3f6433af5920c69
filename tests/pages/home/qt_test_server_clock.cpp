// The server clock card and "同步为本机当前时间" driven directly, with the settings store and
// the clock probe replaced by stand-ins: reads on open and after every sync, the card's
// texts, the notices, and both sync buttons' flags while either sync runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include "home_test_support.h"
#include "login_guard.h"
#include "run_task.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

const SSHConfig kConfig{"192.0.2.10", "22", "root", "s3cret-Pässword"};
constexpr std::int64_t kS = clock::kNsPerSecond;

ClockReading reading(std::int64_t offsetNs, int zoneSeconds = 0) {
    ClockReading r;
    r.offsetNs = offsetNs;
    r.roundTripNs = 1'234'000;
    r.zoneOffsetSeconds = zoneSeconds;
    r.zone = QString::fromStdString(clock::zoneText(zoneSeconds));
    r.readAtNs = localNowNs();
    r.readings = 5;
    return r;
}

// Clock probe stand-ins: every read answers the next offset (the last one repeats), a set
// answers `residual`; `gate` holds the set open, `fail` makes it throw.
struct FakeProbe {
    std::vector<std::int64_t> offsets{300'123'000'000};
    int zoneSeconds = 8 * 3600;
    bool zoneUnknown = false; // the server's %z was no +HHMM
    std::int64_t residual = 400'000;
    std::int64_t bound = -1; // the readings' and the read-back's bound (−1: none)
    int reads = 0, sets = 0, pickedTimeSyncs = 0;
    std::optional<std::string> readFailure, setFailure;
    QTimer* gate = nullptr;
    std::optional<SSHConfig> config = kConfig;

    ScreenServices hooks() {
        ScreenServices h;
        h.loadConfig = [this] { return load(); };
        h.runRemote = [this](QString, qint64, QString, PasswordSource,
                             QString) -> QCoro::Task<RemoteCommandResult> {
            return pickedTimeSync();
        };
        h.readClock = [this](SSHConfig) { return read(); };
        h.setClockToNow = [this](SSHConfig, ClockReading before) { return set(before); };
        return h;
    }
    QCoro::Task<std::optional<SSHConfig>> load() {
        // A copy: QCoro 0.8 moves from an lvalue given to co_return (it would empty `config`).
        std::optional<SSHConfig> copy = config;
        co_return copy;
    }
    QCoro::Task<RemoteCommandResult> pickedTimeSync() {
        ++pickedTimeSyncs;
        if (gate)
            co_await nextTimeout(gate);
        co_return RemoteCommandResult{"", 0, std::nullopt};
    }
    QCoro::Task<ClockReading> read() {
        const std::size_t i = std::min<std::size_t>(std::size_t(reads), offsets.size() - 1);
        ++reads;
        if (readFailure)
            throw ClockReadError(*readFailure);
        ClockReading r = reading(offsets[i], zoneSeconds);
        r.offsetBoundNs = bound;
        if (zoneUnknown) {
            r.zone.clear();
            r.zoneOffsetSeconds = 0;
        }
        co_return r;
    }
    QCoro::Task<ClockSetResult> set(ClockReading before) {
        ++sets;
        if (gate)
            co_await nextTimeout(gate);
        if (setFailure)
            throw ClockSetError(*setFailure);
        ClockSetResult r;
        r.before = before;
        r.command = "date -s '-300.123000000 seconds' >/dev/null && date +%s%N";
        r.residualNs = residual;
        r.residualBoundNs = bound;
        co_return r;
    }
};

void setLocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

TEST(ServerClockCard, ReadsOnOpenAndShowsOffsetRoundTripZoneAndItsHint) {
    setLocalZone("UTC");
    FakeProbe probe;
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 3000));
    EXPECT_EQ(probe.reads, 1);
    EXPECT_EQ(panel.serverOffsetText(), "服务器比本机快 5 分");
    EXPECT_TRUE(panel.serverDetailText().startsWith("往返 1.2 毫秒 · 时区 +0800 · 读取于 "))
        << panel.serverDetailText().toStdString();
    EXPECT_EQ(panel.serverZoneHint(),
              "服务器时区 (+0800) 与本机 (+0000) 不同：“同步时间到服务器”按服务器时区设置所选时间");
    // The server's time: this computer's clock + θ, on the server's wall clock (+08:00).
    const auto shown = clock::parseDateTimeText(panel.serverTimeText().toStdString());
    ASSERT_TRUE(shown) << panel.serverTimeText().toStdString();
    const std::int64_t expected = localNowNs() + 300'123'000'000 + 8 * 3600 * kS;
    EXPECT_NEAR(double(clock::nsFromCivil(*shown)), double(expected), 1.5 * double(kS));
    // It ticks with the clock.
    QSignalSpy ticks(&panel, &DateTimes::serverTimeChanged);
    ASSERT_TRUE(ticks.wait(1500));
    EXPECT_TRUE(notices.notices.empty());
}

TEST(ServerClockCard, SameZoneHasNoHint) {
    setLocalZone("UTC");
    FakeProbe probe;
    probe.zoneSeconds = 0;
    probe.offsets = {-500'000};
    ScopedServices hooks(probe.hooks());
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 3000));
    EXPECT_EQ(panel.serverZoneHint(), "");
    EXPECT_EQ(panel.serverOffsetText(), "一致 (±1 毫秒)");
}

TEST(ServerClockCard, TheReadingsBoundIsShownBesideTheRoundTrip) {
    setLocalZone("UTC");
    FakeProbe probe;
    probe.bound = 310'000;
    ScopedServices hooks(probe.hooks());
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 3000));
    EXPECT_TRUE(panel.serverDetailText().startsWith("往返 1.2 毫秒 · 偏差 ±0.4 毫秒 · 时区 +0800"))
        << panel.serverDetailText().toStdString();
}

// A %z the server did not print as +HHMM ("CET", "+05:45") is an unknown zone: the card says
// so, compares no zones, and shows the server's time in UTC with the word.
TEST(ServerClockCard, AnUnreadableZoneIsUnknownNotPlusZero) {
    setLocalZone("Asia/Shanghai");
    FakeProbe probe;
    probe.zoneUnknown = true;
    ScopedServices hooks(probe.hooks());
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 3000));
    EXPECT_TRUE(panel.serverDetailText().contains("时区 未知 · "))
        << panel.serverDetailText().toStdString();
    EXPECT_FALSE(panel.serverDetailText().contains("+0000"));
    EXPECT_EQ(panel.serverZoneHint(), "");
    EXPECT_TRUE(panel.serverTimeText().endsWith(" UTC")) << panel.serverTimeText().toStdString();
    setLocalZone("UTC");
}

TEST(ServerClockCard, OffsetInWords) {
    EXPECT_EQ(DateTimes::offsetWords(3'214'000'000, false), "服务器比本机快 3.214 秒");
    EXPECT_EQ(DateTimes::offsetWords(-3'600'000'000'000, false), "服务器比本机慢 1 小时");
    EXPECT_EQ(DateTimes::offsetWords(1'000'000, false), "一致 (±1 毫秒)");
    EXPECT_EQ(DateTimes::offsetWords(-1'000'001, false), "服务器比本机慢 0.001 秒");
    EXPECT_EQ(DateTimes::offsetWords(300'000'000, true), "一致 (±1 秒)");
    EXPECT_EQ(DateTimes::residualNotice(400'000, false), "服务器时间已与本机一致，偏差 0.4 毫秒");
    EXPECT_EQ(DateTimes::residualNotice(-1'260'000, false),
              "服务器时间已与本机一致，偏差 1.3 毫秒");
    // With the read-back's own bound, both; and no "in step to the millisecond" that the
    // reading's bound cannot back.
    EXPECT_EQ(DateTimes::residualNotice(400'000, false, 1'210'000),
              "服务器时间已与本机一致，偏差 0.4 毫秒 (±1.3 毫秒)");
    EXPECT_EQ(DateTimes::offsetWords(400'000, false, 700'000), "一致 (±1 毫秒)");
    EXPECT_EQ(DateTimes::offsetWords(400'000, false, 20'000'000), "服务器比本机快 0.000 秒");
}

TEST(ServerClockCard, WithoutSettingsItSaysSoWithoutANotice) {
    FakeProbe probe;
    probe.config = std::nullopt;
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "unconfigured"; }, 3000));
    EXPECT_EQ(panel.serverMessage(), "尚未配置服务器，请先在SSH设置页面配置连接信息");
    EXPECT_EQ(probe.reads, 0);
    EXPECT_TRUE(notices.notices.empty());
}

TEST(ServerClockCard, AReadFailureIsShownInPlace) {
    FakeProbe probe;
    probe.readFailure = "the server printed no clock reading";
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "failed"; }, 3000));
    EXPECT_EQ(panel.serverMessage(),
              "读取失败: ClockReadError(the server printed no clock reading)");
    EXPECT_EQ(panel.serverOffsetText(), "");
    EXPECT_FALSE(panel.isReadingServer());
    EXPECT_TRUE(notices.notices.empty());
}

TEST(SyncToLocalNow, SetsFromAFreshReadingTellsTheResidualAndReadsAgain) {
    FakeProbe probe;
    probe.offsets = {300'123'000'000, 300'100'000'000, 400'000};
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    LogRecorder log;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return panel.serverState() == "ready"; }, 3000));
    runTask(panel.syncToLocalNow());
    EXPECT_EQ(probe.sets, 1);
    EXPECT_EQ(probe.reads, 3); // on open, fresh before the set, after
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "服务器时间已与本机一致，偏差 0.4 毫秒");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);
    EXPECT_EQ(panel.serverOffsetText(), "一致 (±1 毫秒)");
    EXPECT_FALSE(panel.isSettingNow());
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(kConfig.password)) << line.toStdString();
}

TEST(SyncToLocalNow, AFailedSetIsARedNoticeAndTheCardIsReadAgain) {
    FakeProbe probe;
    probe.setFailure = "date exited with status 1: date: cannot set date: Operation not permitted";
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "同步失败: ClockSetError(date exited with status 1: date: "
                                       "cannot set date: Operation not permitted)");
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Failure);
    EXPECT_TRUE(spinUntil([&] { return probe.reads >= 2 && !panel.isReadingServer(); }, 3000));
}

TEST(SyncToLocalNow, WithoutSettingsFailsLikeThePickedTimeSync) {
    FakeProbe probe;
    probe.config = std::nullopt;
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    runTask(panel.syncToLocalNow());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text, "同步失败: Exception: 请先在SSH设置页面配置连接信息");
    EXPECT_EQ(probe.sets, 0);
}

TEST(BothSyncs, WhileEitherRunsTheOtherIsIgnored) {
    FakeProbe probe;
    QTimer gate;
    gate.setSingleShot(true);
    probe.gate = &gate;
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    // The picked time (this computer's wall clock) is 8 hours off in the server's zone.
    ConfirmationAnswerer answerer(panel);

    auto now = panel.syncToLocalNow();
    ASSERT_TRUE(spinUntil([&] { return probe.sets == 1; }, 3000));
    EXPECT_TRUE(panel.isSettingNow());
    panel._syncTimeToServer();
    panel._syncToLocalNow();
    spin(50);
    EXPECT_EQ(probe.pickedTimeSyncs, 0);
    EXPECT_EQ(probe.sets, 1);
    gate.start(0);
    runTask(std::move(now));
    EXPECT_FALSE(panel.isSettingNow());

    auto part = panel.syncTimeToServer();
    ASSERT_TRUE(spinUntil([&] { return probe.pickedTimeSyncs == 1; }, 3000));
    EXPECT_TRUE(panel.isSyncing());
    panel._syncToLocalNow();
    spin(50);
    EXPECT_EQ(probe.sets, 1);
    gate.start(0);
    runTask(std::move(part));
    // The picked-time sync keeps its own notice, and the card reads after it.
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_TRUE(notices.notices[1].text.startsWith("时间同步成功！服务器时间已设置为: "));
    const int readsBefore = probe.reads;
    EXPECT_TRUE(spinUntil(
        [&] { return probe.reads == readsBefore + 1 || !panel.isReadingServer(); }, 3000));
}

// The card's reading judges the jump only for the server it was read from: when the saved
// server changed since (another instance saved), no reading of it is at hand and nothing is
// asked; the server the question named is the one set.
TEST(BothSyncs, TheQuestionJudgesOnlyTheServerTheCardRead) {
    FakeProbe probe;
    std::vector<QString> setHosts;
    ScreenServices h = probe.hooks();
    h.runRemote = [&](QString host, qint64, QString, PasswordSource,
                      QString) -> QCoro::Task<RemoteCommandResult> {
        setHosts.push_back(host);
        co_return RemoteCommandResult{"", 0, std::nullopt};
    };
    ScopedServices hooks(h);
    NoticeRecorder notices;
    DateTimes panel;
    ConfirmationAnswerer answerer(panel);
    ASSERT_TRUE(spinUntil([&] { return probe.reads == 1 && !panel.isReadingServer(); }, 3000));
    // Hours off in the server's zone (+0800): asked, naming the server read.
    runTask(panel.syncTimeToServer());
    ASSERT_EQ(answerer.questions.size(), 1);
    EXPECT_TRUE(answerer.questions[0].contains(serverLabel(kConfig) + "：时钟将拨"))
        << answerer.questions[0].toStdString();
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 3000));

    probe.config = SSHConfig("192.0.2.99", "22", "root", "other");
    runTask(panel.syncTimeToServer());
    EXPECT_EQ(answerer.questions.size(), 1) << "asked by the reading of another server";
    EXPECT_EQ(setHosts, (std::vector<QString>{kConfig.host, "192.0.2.99"}));
}

TEST(BothSyncs, ThePickedTimeSyncIsFollowedByARead) {
    FakeProbe probe;
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    ConfirmationAnswerer answerer(panel);
    ASSERT_TRUE(spinUntil([&] { return probe.reads == 1 && !panel.isReadingServer(); }, 3000));
    runTask(panel.syncTimeToServer());
    EXPECT_TRUE(spinUntil([&] { return probe.reads == 2; }, 3000));
}

// A sync still running when its screen is left: the next home screen shows it running, starts
// no second sync beside it, and reads the clock only once it has ended.
TEST(BothSyncs, TheNextScreenWaitsForASyncOfTheScreenBeforeAndReadsAfterIt) {
    FakeProbe probe;
    QTimer gate;
    gate.setSingleShot(true);
    probe.gate = &gate;
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    auto first = std::make_unique<DateTimes>();
    ASSERT_TRUE(spinUntil([&] { return probe.reads == 1 && !first->isReadingServer(); }, 3000));
    auto running = first->syncToLocalNow();
    ASSERT_TRUE(spinUntil([&] { return probe.sets == 1; }, 3000));
    first.reset();

    DateTimes next;
    spin(50);
    EXPECT_TRUE(next.isSettingNow());
    EXPECT_EQ(probe.reads, 2); // the sync's own reading, none of the new screen's yet
    runTask(next.syncTimeToServer());
    EXPECT_EQ(probe.pickedTimeSyncs, 0);

    gate.start(0);
    runTask(std::move(running));
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Success);
    EXPECT_FALSE(next.isSettingNow());
    ASSERT_TRUE(spinUntil([&] { return probe.reads == 3 && next.serverState() == "ready"; }, 3000));
}

// One wrong password costs one refused login per press: no read after the refused sync, none
// on the next screen's opening, until a press (or saved settings) asks again.
TEST(LoginGuard, ARefusedLoginIsNotRepeatedUnasked) {
    FakeProbe probe;
    int refusedReads = 0;
    ScreenServices h = probe.hooks();
    h.readClock = [&](SSHConfig) -> QCoro::Task<ClockReading> {
        ++refusedReads;
        throw ssh::AuthenticationFailedError("All authentication methods failed");
        co_return ClockReading{};
    };
    ScopedServices hooks(h);
    NoticeRecorder notices;
    loginGuard::lift();
    {
        DateTimes panel; // the read on opening: one refusal
        ASSERT_TRUE(spinUntil([&] { return refusedReads == 1 && !panel.isReadingServer(); }));
        runTask(panel.syncToLocalNow()); // the press: one more, and no read after it
        spin(50);
        EXPECT_EQ(refusedReads, 2);
        EXPECT_EQ(notices.notices.size(), 1u);
    }
    DateTimes next; // opening again logs in no more
    spin(50);
    EXPECT_EQ(refusedReads, 2);
    EXPECT_EQ(next.serverState(), "failed");
    EXPECT_EQ(next.serverMessage(), DateTimes::kLoginHeldText);
    next._readServerClock(); // a press does
    EXPECT_TRUE(spinUntil([&] { return refusedReads == 3 && !next.isReadingServer(); }));
    EXPECT_TRUE(next.serverMessage().startsWith("读取失败: "))
        << next.serverMessage().toStdString();
    // Other settings are other logins.
    probe.config = SSHConfig("192.0.2.10", "22", "root", "another");
    runTask(next.readServerClock(DateTimes::ReadCause::Automatic));
    EXPECT_EQ(refusedReads, 4);
    loginGuard::lift();
}

// 取消 beside a read or a sync that waits on a server that never answers: the app's own
// services, against a TCP peer that accepts and stays silent. Each action ends at once, the
// elapsed time ran while it waited, and nothing claims a set clock.
TEST(CancelButtons, EndAWaitOnASilentServerAtOnce) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> accepted;
    QObject::connect(&silent, &QTcpServer::newConnection,
                     [&] { accepted.push_back(silent.nextPendingConnection()); });
    ScreenServices services = ScreenServices::app();
    const SSHConfig config("127.0.0.1", QString::number(silent.serverPort()), "root", "pw");
    services.loadConfig = [config]() -> QCoro::Task<std::optional<SSHConfig>> { co_return config; };
    ScopedServices hooks(services);
    NoticeRecorder notices;
    LogRecorder log; // the driver's debug lines stay out of the output
    loginGuard::lift();
    DateTimes panel;
    spin(20);
    ASSERT_TRUE(panel.isReadingServer());

    // The read on opening: 取消 after a wait the card counts.
    ASSERT_TRUE(spinUntil([&] { return panel.readElapsed() >= 1; }, 3000));
    QElapsedTimer t;
    t.start();
    panel._cancelRead();
    ASSERT_TRUE(spinUntil([&] { return !panel.isReadingServer(); }, 3000));
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_EQ(panel.readElapsed(), -1);
    EXPECT_EQ(panel.serverMessage(), DateTimes::kReadCancelledText);
    EXPECT_TRUE(notices.notices.empty());

    // Both syncs: cut before the login, so the clock is known to be untouched.
    for (const bool now : {false, true}) {
        notices.notices.clear();
        auto sync = now ? panel.syncToLocalNow() : panel.syncTimeToServer();
        ASSERT_TRUE(spinUntil([&] { return panel.syncElapsed() >= 0; }, 3000));
        spin(200);
        t.restart();
        panel._cancelSync();
        runTask(std::move(sync));
        EXPECT_LT(t.elapsed(), 1000) << now;
        EXPECT_EQ(panel.syncElapsed(), -1);
        ASSERT_EQ(notices.notices.size(), 1u) << now;
        EXPECT_EQ(notices.notices[0].text, DateTimes::kSyncCancelledUnchanged);
        // No read after it: the operator has just stopped waiting for that server.
        EXPECT_FALSE(panel.isReadingServer());
    }
    EXPECT_GE(accepted.size(), 3u);
}

// 取消 after the login, while the command may be running: the notice says the outcome is
// unknown, never that the clock was left alone.
TEST(CancelButtons, ACancelAfterTheLoginLeavesTheOutcomeUnknown) {
    const auto waitForCancel = []() -> QCoro::Task<void> {
        const auto control = currentCallControl();
        QTimer tick;
        tick.start(10);
        while (!control->cancelled())
            co_await nextTimeout(&tick);
        throw ssh::ConnectionError("Cancelled");
    };
    FakeProbe probe;
    ScreenServices h = probe.hooks();
    h.runRemote = [&](QString, qint64, QString, PasswordSource,
                      QString) -> QCoro::Task<RemoteCommandResult> {
        co_await waitForCancel();
        co_return RemoteCommandResult{};
    };
    h.setClockToNow = [&](SSHConfig, ClockReading) -> QCoro::Task<ClockSetResult> {
        co_await waitForCancel();
        co_return ClockSetResult{};
    };
    ScopedServices hooks(h);
    NoticeRecorder notices;
    DateTimes panel;
    ConfirmationAnswerer answerer(panel);
    ASSERT_TRUE(spinUntil([&] { return probe.reads == 1 && !panel.isReadingServer(); }, 3000));
    for (const bool now : {false, true}) {
        notices.notices.clear();
        auto sync = now ? panel.syncToLocalNow() : panel.syncTimeToServer();
        spin(50);
        panel._cancelSync();
        runTask(std::move(sync));
        ASSERT_EQ(notices.notices.size(), 1u) << now;
        EXPECT_EQ(notices.notices[0].text, DateTimes::kSyncCancelledUnknown) << now;
        EXPECT_EQ(notices.notices[0].kind, Notices::Kind::Failure);
    }
}

} // namespace
