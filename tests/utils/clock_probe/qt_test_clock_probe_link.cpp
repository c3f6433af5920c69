// The clock probe against a simulated link: a runner that answers each request line the way a
// server behind a slow link would (each way's delay, date's start-up) and whose keep-alive
// answer only ever comes after the command's end, which is what a slow link does. The probe
// once left the way back out of the offset then, silently (20 ms off on a 20 ms link).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTimer>

#include "clock_probe.h"
#include "run_task.h"

namespace sshclock {
namespace {

using clock::kNsPerMs;
using clock::kNsPerSecond;
using testing::runTask;

struct Link {
    std::int64_t outNs, backNs; // each way
    std::int64_t startUpNs;     // from a line's arrival to date reading the clock
    std::int64_t gapNs;         // between a line's two readings
};

// The server's clock is `thetaNs` ahead; after a set it is `afterSetNs` ahead.
struct FakeLinkServer {
    Link link;
    std::int64_t thetaNs = 0;
    std::int64_t afterSetNs = 0;
    int keepAlivesAsked = 0;
    std::vector<std::string> commands;
    bool commandEnding = false; // the last reading and the end line are on their way

    ClockCommandRunner runner() {
        return [this](QString, qint64, QString, PasswordSource, QString command,
                      RemoteCommandOptions o) -> QCoro::Task<RemoteCommandResult> {
            return run(command.toStdString(), std::move(o));
        };
    }

    QCoro::Task<RemoteCommandResult> run(std::string command, RemoteCommandOptions o) {
        commands.push_back(command);
        commandEnding = false;
        const bool set = command.find("date -s") != std::string::npos;
        std::deque<std::pair<std::string, std::int64_t>> lines; // request line, its send time
        bool ended = false;
        o.control->attach([this] { return ++keepAlivesAsked, true; }, {},
                          [&](QByteArrayView data) {
                              if (ended)
                                  return false;
                              lines.emplace_back(std::string(data.data(), std::size_t(data.size())),
                                                 localNowNs());
                              return true;
                          },
                          [&] { ended = true; });
        // Output with the local time it arrives, whatever the time is now.
        auto deliver = [&](const std::string& text, std::int64_t arrivalNs) {
            const auto steady = std::chrono::steady_clock::now() +
                                std::chrono::nanoseconds(arrivalNs - localNowNs());
            o.timedOutputSink(QByteArrayView(text.data(), qsizetype(text.size())), steady);
        };
        // The composed form: "sshclock=S.NNNNNNNNN".
        auto reading = [](std::int64_t ns) {
            char nanos[16];
            std::snprintf(nanos, sizeof nanos, ".%09lld",
                          static_cast<long long>(ns % clock::kNsPerSecond));
            return "sshclock=" + std::to_string(ns / clock::kNsPerSecond) + nanos;
        };
        const std::int64_t execSent = localNowNs();
        o.debugSink(QStringLiteral("sending exec request"));
        o.debugSink(QStringLiteral("exec request accepted; command running"));
        const std::int64_t theta = set ? afterSetNs : thetaNs;
        const std::int64_t begin = execSent + link.outNs + link.startUpNs;
        deliver(set ? "sshclock-ready\n" : "sshclock-zone=+0000\nsshclock-ntp=no\n",
                begin + link.backNs);
        while (!lines.empty()) {
            const auto [line, sentNs] = lines.front();
            lines.pop_front();
            const std::int64_t t1 = sentNs + link.outNs + link.startUpNs;
            const std::int64_t t2 = t1 + link.gapNs;
            const std::string tag = " " + line.substr(0, line.size() - 1) + "\n";
            deliver(reading(t1 + theta) + tag, t1 + link.backNs);
            deliver(reading(t2 + theta) + tag, t2 + link.backNs);
        }
        EXPECT_TRUE(ended) << "the probe never ended its input";
        commandEnding = true;
        const std::int64_t last = localNowNs() + link.outNs + link.startUpNs;
        deliver(reading(last + theta) + "\nsshclock-end=0\n", last + link.backNs);
        o.control->detach();
        // The keep-alive answers would come now, after the end: too late for any call.
        co_return RemoteCommandResult{{}, 0, std::nullopt, 0, CommandEnd::ExitStatus};
    }
};

QCoro::Task<std::optional<QString>> password() {
    co_return QStringLiteral("pw");
}

ClockTarget target() {
    return {"192.0.2.1", 22, "root", [] { return password(); }};
}

struct LinkCase {
    const char* name;
    Link link;
    std::int64_t within; // the estimate's error at most this
};

class ProbeOverALink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ProbeOverALink, NoTermIsLostAndTheBoundHoldsTheTruth) {
    FakeLinkServer server;
    server.link = GetParam().link;
    server.thetaNs = -300 * kNsPerSecond + 123'456;
    server.afterSetNs = 250'000;
    ClockProbeOptions o;
    o.run = server.runner();
    const ClockReading r = runTask(readServerClock(target(), o));
    const std::int64_t error = r.offsetNs - server.thetaNs;
    EXPECT_LE(std::llabs(error), GetParam().within) << error;
    ASSERT_GE(r.offsetBoundNs, 0);
    EXPECT_LE(std::llabs(error), r.offsetBoundNs);
    // About half the round trip, widened by half the start-up.
    const Link& l = GetParam().link;
    EXPECT_LE(r.offsetBoundNs,
              (l.outNs + l.backNs + l.startUpNs) / 2 + std::max(l.outNs, l.backNs));
    EXPECT_EQ(r.readings, 2 * clock::kProbeReadings + 1);

    const ClockSetResult set = runTask(setServerClockToNow(target(), r, o));
    ASSERT_GE(set.residualBoundNs, 0);
    EXPECT_LE(std::llabs(set.residualNs - server.afterSetNs), set.residualBoundNs);
    EXPECT_LE(std::llabs(set.residualNs - server.afterSetNs), GetParam().within);
    EXPECT_EQ(server.commands.size(), 2u);
}

struct TurnLog {
    int taken = 0;
    int releasedDuringReadings = 0; // before the command's last reading and end line
};

QCoro::Task<std::shared_ptr<void>> takeTurn(TurnLog* log, const FakeLinkServer* server) {
    ++log->taken;
    co_return std::shared_ptr<void>(new int(0), [log, server](void* p) {
        delete static_cast<int*>(p);
        if (!server->commandEnding)
            ++log->releasedDuringReadings;
    });
}

// A scheduler's turn (ClockProbeOptions::readingTurn) is taken by each call for its reading
// loop and given back with the loop's last tagged reading, before the command's end; the
// readings come out as without it.
TEST(ProbeTurns, EachCallHoldsItsTurnOverItsReadingsOnly) {
    FakeLinkServer server;
    server.link = {kNsPerMs, kNsPerMs, kNsPerMs, kNsPerMs};
    server.thetaNs = 42 * kNsPerMs;
    TurnLog log;
    ClockProbeOptions o;
    o.run = server.runner();
    o.readingTurn = [&log, &server] { return takeTurn(&log, &server); };
    const ClockReading r = runTask(readServerClock(target(), o));
    EXPECT_EQ(r.readings, 2 * clock::kProbeReadings + 1);
    EXPECT_LE(std::llabs(r.offsetNs - server.thetaNs), kNsPerMs / 2);
    const ClockSetResult set = runTask(setServerClockToNow(target(), r, o));
    EXPECT_LE(std::llabs(set.residualNs - server.afterSetNs), kNsPerMs / 2);
    EXPECT_EQ(log.taken, 2);
    EXPECT_EQ(log.releasedDuringReadings, 2);
}

// A server (or a wrapper in front of sudo) that echoes its standard input quotes sudo's
// password back; the error a refusal becomes (shown in a notice, a log line, the history)
// must not. A short password is masked too, though the words around it suffer.
TEST(SudoEcho, AnEchoedPasswordNeverReachesTheError) {
    FakeLinkServer server;
    server.link = {kNsPerMs, kNsPerMs, kNsPerMs, kNsPerMs};
    ClockProbeOptions o;
    o.run = server.runner();
    const ClockReading before = runTask(readServerClock(target(), o));
    for (const QString& password : {QStringLiteral("s3cret-pw"), QStringLiteral("1")}) {
        SCOPED_TRACE(password.toStdString());
        ClockProbeOptions echoing;
        echoing.run = [password](QString, qint64, QString, PasswordSource, QString,
                                 RemoteCommandOptions o) -> QCoro::Task<RemoteCommandResult> {
            const std::string input(o.standardInput->begin(), o.standardInput->end());
            co_return RemoteCommandResult{
                QByteArray::fromStdString(input + "sudo: 1 incorrect password attempt\n"), 1,
                std::nullopt, 0, CommandEnd::ExitStatus};
        };
        ClockTarget ops = target();
        ops.username = QStringLiteral("ops");
        ops.password = [password]() -> QCoro::Task<std::optional<QString>> { co_return password; };
        try {
            runTask(setServerClockBy(ops, before, kNsPerSecond, echoing));
            ADD_FAILURE() << "a refused sudo was taken as a set";
        } catch (const SudoError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("******"), std::string::npos) << text;
            if (password.size() > 1) {
                EXPECT_EQ(text.find(password.toStdString()), std::string::npos) << text;
            }
        }
    }
}

// A server behind a slow link, in real time: the exec request's answer takes a round trip, so
// the probe paces its lines on a timer. What each line costs on the way is what this records.
struct PacedServer {
    std::int64_t oneWayNs = 20 * kNsPerMs;
    std::int64_t gapNs = kNsPerMs; // between a line's two readings
    std::int64_t thetaNs = 7 * kNsPerSecond + 321'000;
    std::int64_t pathNs = -1; // what the kernel says of the TCP path's round trip
    int keepAlives = 0;
    int delayAcks = 0;
    std::size_t linesBeforeDelayAcks = 0;
    std::vector<std::string> lines;

    ClockCommandRunner runner() {
        return [this](QString, qint64, QString, PasswordSource, QString, RemoteCommandOptions o) {
            return run(std::move(o));
        };
    }

    QCoro::Task<RemoteCommandResult> run(RemoteCommandOptions o) {
        std::deque<std::pair<std::string, std::int64_t>> pending; // a line, its send time
        bool ended = false;
        o.control->attach([this] { return ++keepAlives, true; }, {},
                          [&](QByteArrayView data) {
                              if (ended)
                                  return false;
                              lines.emplace_back(data.data(), std::size_t(data.size()));
                              pending.emplace_back(lines.back(), localNowNs());
                              return true;
                          },
                          [&] { ended = true; },
                          [this] {
                              if (++delayAcks == 1)
                                  linesBeforeDelayAcks = lines.size();
                          },
                          [this] { return pathNs; });
        auto deliver = [&](const std::string& text, std::int64_t arrivalNs) {
            const auto steady = std::chrono::steady_clock::now() +
                                std::chrono::nanoseconds(arrivalNs - localNowNs());
            o.timedOutputSink(QByteArrayView(text.data(), qsizetype(text.size())), steady);
        };
        auto reading = [this](std::int64_t localNs, const std::string& tag) {
            const std::int64_t ns = localNs + thetaNs;
            char nanos[16];
            std::snprintf(nanos, sizeof nanos, ".%09lld",
                          static_cast<long long>(ns % clock::kNsPerSecond));
            return "sshclock=" + std::to_string(ns / clock::kNsPerSecond) + nanos + tag + "\n";
        };
        o.debugSink(QStringLiteral("sending exec request"));
        co_await QCoro::sleepFor(std::chrono::nanoseconds(2 * oneWayNs));
        o.debugSink(QStringLiteral("exec request accepted; command running"));
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((!ended || !pending.empty()) && std::chrono::steady_clock::now() < giveUp) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            while (!pending.empty()) {
                const auto [line, sentNs] = pending.front();
                pending.pop_front();
                // "pN\n" and "rN\n" are both answered " rN" (the loop's tag).
                const std::string tag = " r" + line.substr(1, line.size() - 2);
                const std::int64_t t1 = sentNs + oneWayNs;
                const std::int64_t t2 = t1 + gapNs;
                deliver(reading(t1, tag) + reading(t2, tag), t2 + oneWayNs);
            }
        }
        EXPECT_TRUE(ended) << "the probe never ended its input";
        const std::int64_t last = localNowNs() + oneWayNs;
        deliver(reading(last, "") + "sshclock-zone=+0000\nsshclock-ntp=no\nsshclock-end=0\n",
                last + oneWayNs);
        o.control->detach();
        co_return RemoteCommandResult{{}, 0, std::nullopt, 0, CommandEnd::ExitStatus};
    }
};

// On a slow link every packet we send besides the lines can hold a line up behind it (a link
// that passes packets in order delays each one at least as much as the one before it), and each
// packet back can hold up a reading. So the paced lines go alone, with no keep-alive beside each
// (only the one when the command starts), each asks for its two readings in one write ("pN"),
// and our ACKs are left to the kernel's delayed ACKs (riding on the next line) before the first
// line goes out. A round trip of a few milliseconds is as likely a busy server's as the
// network's: there each line keeps a keep-alive beside it, our ACKs go at once, and each line
// is "rN" (printed straight out, so that a date printing without end meets our output bound).
struct PacedCase {
    const char* name;
    std::int64_t oneWayNs;
    int keepAlives; // the one at the command's start, and one beside each timed line when not alone
    int delayAcks;
};

class PacedProbe : public ::testing::TestWithParam<PacedCase> {};

TEST_P(PacedProbe, LinesGoAloneOnlyOverASlowLink) {
    const PacedCase& c = GetParam();
    PacedServer server;
    server.oneWayNs = c.oneWayNs;
    ClockProbeOptions o;
    o.run = server.runner();
    const ClockReading r = runTask(readServerClock(target(), o));
    ASSERT_EQ(server.lines.size(), std::size_t(clock::kPacedLines));
    for (int i = 0; i < clock::kPacedLines; ++i)
        EXPECT_EQ(server.lines[std::size_t(i)], clock::readRequestLine(i + 1, c.delayAcks == 1));
    EXPECT_EQ(server.keepAlives, c.keepAlives);
    EXPECT_EQ(server.delayAcks, c.delayAcks);
    EXPECT_EQ(server.linesBeforeDelayAcks, 0u);
    EXPECT_EQ(r.readings, 2 * clock::kPacedLines + 1);
    const std::int64_t error = r.offsetNs - server.thetaNs;
    ASSERT_GE(r.offsetBoundNs, 0);
    EXPECT_LE(std::llabs(error), r.offsetBoundNs);
    EXPECT_LE(std::llabs(error), kNsPerMs);
}

// A fleet's reading turns keep the loops that compete for the CPU few. A loop whose TCP path is
// itself slow spends its time on the wire and goes without a turn (a fleet behind a WAN link
// would otherwise wait on the network, a few servers at a time); a round trip made long by a
// busy server on a quick path, or a path the kernel says nothing of, still takes its turn.
struct TurnCase {
    const char* name;
    std::int64_t oneWayNs; // what the exec request and the keep-alives see, each way
    std::int64_t pathNs;   // the kernel's least round trip of the path
    int turns;
};

class ReadingTurnOverAPath : public ::testing::TestWithParam<TurnCase> {};

TEST_P(ReadingTurnOverAPath, OnlyASlowPathGoesWithoutATurn) {
    const TurnCase& c = GetParam();
    PacedServer server;
    server.oneWayNs = c.oneWayNs;
    server.pathNs = c.pathNs;
    int turns = 0;
    ClockProbeOptions o;
    o.run = server.runner();
    o.readingTurn = [&turns]() -> QCoro::Task<std::shared_ptr<void>> {
        ++turns;
        co_return std::make_shared<int>(0);
    };
    const ClockReading r = runTask(readServerClock(target(), o));
    EXPECT_EQ(turns, c.turns);
    EXPECT_EQ(server.lines.size(), std::size_t(clock::kPacedLines));
    ASSERT_GE(r.offsetBoundNs, 0);
    EXPECT_LE(std::llabs(r.offsetNs - server.thetaNs), r.offsetBoundNs);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadingTurnOverAPath,
                         ::testing::Values(TurnCase{"SlowPath", 20 * kNsPerMs, 40 * kNsPerMs, 0},
                                           TurnCase{"BusyServerOnAQuickPath", 4 * kNsPerMs, 50'000,
                                                    1},
                                           TurnCase{"SlowButThePathUnknown", 20 * kNsPerMs, -1, 1},
                                           TurnCase{"JustUnderTheSlowPath", 20 * kNsPerMs,
                                                    clock::kPacedAloneRoundTripNs - 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(RoundTrips, PacedProbe,
                         ::testing::Values(PacedCase{"SlowLink40ms", 20 * kNsPerMs, 1, 1},
                                           PacedCase{"BusyServer8ms", 4 * kNsPerMs,
                                                     clock::kPacedLines, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Links, ProbeOverALink,
    ::testing::Values(
        LinkCase{"Symmetric20ms", {20 * kNsPerMs, 20 * kNsPerMs, kNsPerMs, kNsPerMs}, kNsPerMs / 2},
        LinkCase{"Symmetric80ms", {80 * kNsPerMs, 80 * kNsPerMs, kNsPerMs, kNsPerMs}, kNsPerMs / 2},
        // 5 ms out, 25 ms back: no two-way method sees it; the bound covers it.
        LinkCase{"Asymmetric5And25ms",
                 {5 * kNsPerMs, 25 * kNsPerMs, kNsPerMs, kNsPerMs},
                 11 * kNsPerMs}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sshclock
