// The clock probe against a real sshd whose `date` and `timedatectl` are the fake server clock
// (peers/fake_clock.py): offset, zone and NTP as read; set to now and to a date-time, each
// confirmed by the read-back and by the stand-in's own record of the set; a date without %N;
// a date that may not set; a date that exits 0 without setting. Tolerances here catch wrong
// signs, zones and seconds; the accuracy itself is measured in bench/. The test user is not root,
// so every set goes through sudo (the fixture's rule for the stand-ins, sshd_fixture.py --sudo).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "clock_probe.h"
#include "fake_clock_support.h"
#include "interop_support.h"

namespace sshclock::testing {
namespace {

using namespace sshclock::clock;

constexpr std::int64_t kS = kNsPerSecond;
constexpr std::int64_t kMs = kNsPerMs;
// Far above the loopback delays (well under a millisecond), far below any real mistake.
constexpr std::int64_t kTolerance = 100 * kMs;

QCoro::Task<std::optional<QString>> password() {
    co_return testPassword();
}

class ClockProbe : public InteropTest {
protected:
    std::unique_ptr<TestPeer> start(const QStringList& args) {
        auto peer = TestPeer::startSshd(QStringList{"--fake-clock"} + args);
        EXPECT_TRUE(FakeClock(*peer).valid());
        return peer;
    }
    ClockTarget target(const TestPeer& peer) const {
        return {peer.host(), peer.port(), peer.user(), [] { return password(); }};
    }
    ClockProbeOptions options() const {
        ClockProbeOptions o;
        o.remote.knownHostsPath = knownHosts();
        o.remote.trace = false;
        o.remote.debugSink = [](const QString&) {};
        return o;
    }
    ClockReading read(const TestPeer& peer) {
        return runTask(readServerClock(target(peer), options()));
    }
};

// TZ for this process (each test case runs in a process of its own).
void setLocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

struct SkewCase {
    double skewSeconds;
};

class ClockProbeSkew : public ClockProbe, public ::testing::WithParamInterface<SkewCase> {};

TEST_P(ClockProbeSkew, ReadsTheOffsetThenSetsToNowAndReadsBack) {
    const std::int64_t skew = std::int64_t(GetParam().skewSeconds * double(kS));
    auto peer = start({"--clock-skew", QString::number(GetParam().skewSeconds)});
    FakeClock clock(*peer);

    const ClockReading before = read(*peer);
    EXPECT_NEAR(double(before.offsetNs), double(skew), double(kTolerance));
    // The way back only ever makes a reading look late: never ahead of the truth by more
    // than the clock's own jitter.
    EXPECT_LE(before.offsetNs, skew + kMs);
    EXPECT_FALSE(before.secondsOnly);
    // Two readings per request line and one at the end; a machine busy enough to slow the exec
    // round trip past kPacedRoundTripNs makes the probe pace kPacedLines lines instead.
    EXPECT_TRUE(before.readings == 2 * kProbeReadings + 1 || before.readings == 2 * kPacedLines + 1)
        << before.readings;
    // The true offset lies within the bound, which is about half the round trip plus the
    // stand-in's start-up.
    EXPECT_GE(before.offsetBoundNs, 0);
    EXPECT_LE(std::llabs(before.offsetNs - skew), before.offsetBoundNs + kMs / 10);
    EXPECT_GT(before.roundTripNs, 0);
    EXPECT_LT(before.roundTripNs, 5 * kS);

    const ClockSetResult set = runTask(setServerClockToNow(target(*peer), before, options()));
    // Relative to the server's own clock: "date -s '-300.000412345 seconds'".
    ASSERT_EQ(clock.sets().size(), 1);
    const QJsonObject record = clock.sets()[0].toObject();
    EXPECT_EQ(record["form"].toString(), "relative");
    EXPECT_EQ(record["asked"].toString().toStdString(),
              signedSecondsText(-before.offsetNs) + " seconds");
    EXPECT_TRUE(set.command.contains(R"(sudo -S -p "" date -s ")")) << set.command.toStdString();
    // The server now agrees with this computer, and the read-back says so.
    EXPECT_NEAR(double(clock.skewNs()), 0.0, double(kTolerance));
    EXPECT_NEAR(double(set.residualNs), double(clock.skewNs()), double(kTolerance));
    const ClockReading after = read(*peer);
    EXPECT_NEAR(double(after.offsetNs), 0.0, double(kTolerance));
    // Probe, set with read-back, probe: three commands on three connections.
    const QStringList commands = peer->recordedCommands();
    ASSERT_EQ(commands.size(), 3);
    EXPECT_EQ(commands[0].toStdString(), probeScript().command);
    EXPECT_TRUE(commands[1].contains(QString::fromStdString(clockReadingStep())));
}

INSTANTIATE_TEST_SUITE_P(Skews, ClockProbeSkew,
                         ::testing::Values(SkewCase{300.0}, SkewCase{-3600.0}, SkewCase{0.0}),
                         [](const auto& info) {
                             const double s = info.param.skewSeconds;
                             return s > 0   ? std::string("Ahead300s")
                                    : s < 0 ? std::string("Behind3600s")
                                            : std::string("InStep");
                         });

struct ZoneCase {
    const char* name;
    const char* serverZone; // the stand-in's
    const char* localTz;    // this process's
    int serverOffsetSeconds;
};

class ClockProbeZones : public ClockProbe, public ::testing::WithParamInterface<ZoneCase> {};

// Zones differ: the offset and the set to now ignore them, the picked time is read in the
// server's zone (as `date -s "TEXT"` reads it) and the read-back proves it landed there.
TEST_P(ClockProbeZones, OffsetAndSetsDoNotDependOnEitherZone) {
    const ZoneCase& c = GetParam();
    setLocalZone(c.localTz);
    auto peer = start({"--clock-skew", "300", "--clock-zone", c.serverZone});
    FakeClock clock(*peer);

    const ClockReading before = read(*peer);
    EXPECT_EQ(before.zone, QString::fromLatin1(c.serverZone).remove(':'));
    EXPECT_EQ(before.zoneOffsetSeconds, c.serverOffsetSeconds);
    EXPECT_NEAR(double(before.offsetNs), 300.0 * double(kS), double(kTolerance));

    runTask(setServerClockToNow(target(*peer), before, options()));
    EXPECT_NEAR(double(clock.skewNs()), 0.0, double(kTolerance));

    const CivilDateTime picked{2024, 3, 5, 8, 30, 0, 250000};
    const ClockReading again = read(*peer);
    const ClockSetResult set = runTask(setServerClockTo(target(*peer), again, picked, options()));
    const QJsonObject record = clock.sets().last().toObject();
    EXPECT_EQ(record["asked"].toString(), "2024-03-05 08:30:00.250");
    EXPECT_EQ(record["form"].toString(), "absolute");
    const std::int64_t instant = nsFromCivil(picked) - std::int64_t(c.serverOffsetSeconds) * kS;
    EXPECT_EQ(record["target_ns"].toInteger(), instant);
    EXPECT_NEAR(double(set.residualNs), 0.0, double(kTolerance));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ClockProbeZones,
    ::testing::Values(ZoneCase{"ServerPlus8LocalUtc", "+08:00", "UTC", 8 * 3600},
                      ZoneCase{"ServerUtcLocalPlus8", "+0000", "Asia/Shanghai", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClockProbe, ADateWithoutNanosecondsIsReadAndSetToTheSecond) {
    auto peer = start({"--clock-skew", "-42.5", "--clock-mode", "busybox"});
    FakeClock clock(*peer);
    const ClockReading before = read(*peer);
    EXPECT_TRUE(before.secondsOnly);
    EXPECT_NEAR(double(before.offsetNs), -42.5 * double(kS), 1.0 * double(kS));

    const ClockSetResult set = runTask(setServerClockToNow(target(*peer), before, options()));
    EXPECT_TRUE(set.secondsOnly);
    const QJsonObject record = clock.sets()[0].toObject();
    // No relative form in BusyBox: the absolute instant, in UTC, to the second.
    EXPECT_EQ(record["form"].toString(), "epoch");
    EXPECT_TRUE(record["utc"].toBool());
    EXPECT_TRUE(set.command.contains(R"(sudo -S -p "" date -u -s @$((t )"))
        << set.command.toStdString();
    EXPECT_NEAR(double(clock.skewNs()), 0.0, 1.0 * double(kS));
    EXPECT_NEAR(double(set.residualNs), double(clock.skewNs()), 1.0 * double(kS));
}

TEST_F(ClockProbe, ARefusedSetFailsWithTheServersMessageAndLeavesTheClock) {
    auto peer = start({"--clock-skew", "300", "--clock-mode", "refuse"});
    FakeClock clock(*peer);
    const ClockReading before = read(*peer);
    try {
        runTask(setServerClockToNow(target(*peer), before, options()));
        FAIL() << "a refused set succeeded";
    } catch (const ClockSetError& e) {
        EXPECT_EQ(e.text(), "ClockSetError(date exited with status 1: date: cannot set date: "
                            "Operation not permitted)");
    }
    EXPECT_EQ(clock.skewNs(), 300 * kS);
    // No read-back after a failed set: the command stops at the failure.
    EXPECT_EQ(peer->recordedCommands().size(), 2);
}

// A date that says it set the clock but did not: the read-back catches it.
TEST_F(ClockProbe, ASetThatDidNotTakeIsAFailureNotASuccess) {
    auto peer = start({"--clock-skew", "300", "--clock-mode", "ignore"});
    const ClockReading before = read(*peer);
    try {
        runTask(setServerClockToNow(target(*peer), before, options()));
        FAIL() << "a set that did nothing was reported as done";
    } catch (const ClockNotSetError& e) {
        // "ClockNotSetError(the server's clock is 299.999 s ahead of where it was set, ...)"
        const std::string prefix = "ClockNotSetError(the server's clock is ";
        ASSERT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
        EXPECT_NEAR(std::stod(e.text().substr(prefix.size())), 300.0, 0.1) << e.text();
        EXPECT_NE(e.text().find(" s ahead of where it was set"), std::string::npos) << e.text();
    }
    try {
        runTask(setServerClockTo(target(*peer), before, CivilDateTime{2024, 3, 5, 8, 30, 0, 0},
                                 options()));
        FAIL() << "a set that did nothing was reported as done";
    } catch (const ClockNotSetError&) {
    }
}

TEST_F(ClockProbe, NtpStateAsTimedatectlReportsIt) {
    auto peer = start({"--clock-ntp", "yes"});
    FakeClock clock(*peer);
    EXPECT_EQ(read(*peer).ntp, std::optional<bool>(true));
    clock.set("ntp", "no");
    EXPECT_EQ(read(*peer).ntp, std::optional<bool>(false));
    clock.set("ntp", "absent");
    const ClockReading absent = read(*peer);
    EXPECT_EQ(absent.ntp, std::nullopt);
    // The failure there costs nothing else: two readings a line and the one after the loop.
    EXPECT_TRUE(absent.readings == 2 * kProbeReadings + 1 || absent.readings == 2 * kPacedLines + 1)
        << absent.readings;
}

// The stand-in itself: what it does not know it refuses, and nothing reaches the real date.
TEST_F(ClockProbe, TheFakeDateRefusesEveryFormItDoesNotServe) {
    auto peer = start({"--clock-skew", "300"});
    FakeClock clock(*peer);
    const char* refused[] = {"date --s @0",
                             "date --se @0",
                             "date 0101000024",
                             "date -d tomorrow",
                             "date -Is",
                             "date -s 'next year'",
                             "timedatectl set-ntp false",
                             "timedatectl set-time '2024-01-01'"};
    for (const char* command : refused) {
        const Outcome out = runOn(*peer, command, knownHosts());
        ASSERT_TRUE(out.result) << command << ": " << out.error;
        EXPECT_EQ(out.result->exitStatus, std::optional<int>(1)) << command;
        EXPECT_FALSE(out.output().isEmpty()) << command << ": says why";
    }
    EXPECT_EQ(clock.skewNs(), 300 * kS);
    EXPECT_TRUE(clock.sets().isEmpty());
    // The forms it serves, clustered and long, change the skew only.
    for (const char* command :
         {"date -us @1700000000.5", "date --set='2024-03-05 08:30:00'", "date -s '+1.5 seconds'"}) {
        const Outcome out = runOn(*peer, command, knownHosts());
        ASSERT_TRUE(out.result) << command << ": " << out.error;
        EXPECT_EQ(out.result->exitStatus, std::optional<int>(0))
            << command << ": " << out.output().toStdString();
    }
    const QJsonArray sets = clock.sets();
    ASSERT_EQ(sets.size(), 3);
    EXPECT_EQ(sets[0].toObject()["target_ns"].toInteger(), 1700000000500000000LL);
    EXPECT_EQ(sets[2].toObject()["form"].toString(), "relative");
}

TEST_F(ClockProbe, AServerWithoutAClockReadingIsAReadError) {
    // The plain recorder: every `date +%s%N` is an unsupported command (exit 127).
    auto peer = TestPeer::startSshd();
    try {
        read(*peer);
        FAIL() << "no readings, yet a reading";
    } catch (const ClockReadError& e) {
        EXPECT_NE(e.text().find("recorder: unsupported command"), std::string::npos) << e.text();
    }
}

} // namespace
} // namespace sshclock::testing
