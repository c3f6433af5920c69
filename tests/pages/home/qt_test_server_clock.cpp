// The server clock card and "同步为本机当前时间" driven directly, with the settings store and
// the clock probe replaced by stand-ins: reads on open and after every sync, the card's
// texts, the notices, and both sync buttons' flags while either sync runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QSignalSpy>

#include "home_test_support.h"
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
    EXPECT_EQ(panel.serverOffsetText(), "服务器比本机快 300.123 秒");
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

TEST(ServerClockCard, OffsetInWords) {
    EXPECT_EQ(DateTimes::offsetWords(3'214'000'000, false), "服务器比本机快 3.214 秒");
    EXPECT_EQ(DateTimes::offsetWords(-3'600'000'000'000, false), "服务器比本机慢 3600.000 秒");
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

TEST(BothSyncs, ThePickedTimeSyncIsFollowedByARead) {
    FakeProbe probe;
    ScopedServices hooks(probe.hooks());
    NoticeRecorder notices;
    DateTimes panel;
    ASSERT_TRUE(spinUntil([&] { return probe.reads == 1 && !panel.isReadingServer(); }, 3000));
    runTask(panel.syncTimeToServer());
    EXPECT_TRUE(spinUntil([&] { return probe.reads == 2; }, 3000));
}

} // namespace
