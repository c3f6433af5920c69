// The fleet scheduler on a real event loop: the bound on targets in flight, the turns after
// the login, one outcome per target as each finishes, failures kept apart, cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include "fleet_scheduler.h"
#include "run_task.h"

namespace sshclock::fleet {
namespace {

using namespace std::chrono_literals;
using sshclock::testing::runTask;

struct Counters {
    int inFlight = 0, maxInFlight = 0;
    int turnsHeld = 0, maxTurnsHeld = 0;
};

// A call as the driver makes it: the login (`loginMs`), then the turn, then the command
// (`commandMs`) with the turn held.
QCoro::Task<int> fakeCall(std::size_t index, FleetCall call, Counters* c, int loginMs,
                          int commandMs) {
    ++c->inFlight;
    c->maxInFlight = std::max(c->maxInFlight, c->inFlight);
    struct Leave {
        Counters* c;
        ~Leave() { --c->inFlight; }
    } leave{c};
    co_await QCoro::sleepFor(std::chrono::milliseconds(loginMs));
    const RemoteCommandOptions o = call.remoteOptions({});
    {
        const std::shared_ptr<void> turn = co_await o.beforeCommand();
        ++c->turnsHeld;
        c->maxTurnsHeld = std::max(c->maxTurnsHeld, c->turnsHeld);
        co_await QCoro::sleepFor(std::chrono::milliseconds(commandMs));
        --c->turnsHeld;
    }
    if (index == 3)
        throw std::runtime_error("target 3 fails alone");
    co_return int(index) * 10;
}

TEST(FleetScheduler, BoundsTargetsAndTurnsAndGivesEachTargetOneOutcome) {
    Counters c;
    std::vector<FleetOutcome<int>> outcomes;
    FleetOptions options;
    options.parallel = 6;
    options.readingsInFlight = 2;
    // Later targets log in faster, so they finish in another order than they started.
    runTask(runFleet<int>(
        20,
        [&](std::size_t i, FleetCall call) {
            return fakeCall(i, call, &c, int(40 - 2 * (i % 20)), 5);
        },
        [&](FleetOutcome<int> o) { outcomes.push_back(std::move(o)); }, options));
    EXPECT_EQ(c.maxInFlight, 6);
    EXPECT_EQ(c.maxTurnsHeld, 2);
    ASSERT_EQ(outcomes.size(), 20u);
    std::vector<std::size_t> seen;
    for (const FleetOutcome<int>& o : outcomes) {
        seen.push_back(o.index);
        EXPECT_FALSE(o.cancelled);
        if (o.index == 3) {
            EXPECT_FALSE(o.value);
            ASSERT_TRUE(o.error);
            EXPECT_THROW(std::rethrow_exception(o.error), std::runtime_error);
        } else {
            EXPECT_EQ(o.value, int(o.index) * 10);
            EXPECT_FALSE(o.error);
        }
    }
    EXPECT_FALSE(std::is_sorted(seen.begin(), seen.end())) << "reported as each finishes";
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(FleetScheduler, CancelEndsTheWaitersAndStartsNoMoreTargets) {
    Counters c;
    std::vector<FleetOutcome<int>> outcomes;
    auto control = std::make_shared<FleetControl>();
    FleetOptions options;
    options.parallel = 4;
    options.readingsInFlight = 1;
    options.control = control;
    runTask(runFleet<int>(
        10, [&](std::size_t i, FleetCall call) { return fakeCall(i, call, &c, 1, 30); },
        [&](FleetOutcome<int> o) {
            outcomes.push_back(std::move(o));
            control->cancel(); // after the first outcome
        },
        options));
    ASSERT_EQ(outcomes.size(), 10u);
    // The first had its turn and finished; the three waiting for a turn were ended; the six
    // not started never ran.
    EXPECT_EQ(outcomes[0].value, int(outcomes[0].index) * 10);
    for (std::size_t i = 1; i < outcomes.size(); ++i)
        EXPECT_TRUE(outcomes[i].cancelled) << outcomes[i].index;
    EXPECT_EQ(c.maxInFlight, 4);
}

// A call in its command as the driver sees a cancel: the control it was handed is attached,
// and its cancel cuts the call (which then fails like a broken connection).
QCoro::Task<int> commandCall(FleetCall call, bool sendsSet, int commandMs, bool* cut) {
    ClockProbeOptions o = call.probeOptions({});
    {
        const std::shared_ptr<void> turn = co_await o.readingTurn();
        o.remote.control->attach([] { return false; }, [cut] { *cut = true; });
        if (sendsSet)
            o.onSetSent();
        for (int waited = 0; waited < commandMs && !*cut; waited += 5)
            co_await QCoro::sleepFor(5ms);
        o.remote.control->detach();
    }
    if (*cut)
        throw std::runtime_error("Cancelled");
    if (sendsSet) {
        // An unsure set reads the clock once more: after the cancel, without a turn.
        const std::shared_ptr<void> again = co_await o.readingTurn();
        EXPECT_FALSE(again);
    }
    co_return 1;
}

// A cancel hangs up the calls past their turn that have sent no set (nothing was set: their
// outcome is `cancelled`), never one whose set went out (it runs to its end and reports), and
// ends those still waiting for a turn.
TEST(FleetScheduler, CancelHangsUpCallsInTheirCommandUnlessTheirSetWentOut) {
    auto control = std::make_shared<FleetControl>();
    FleetOptions options;
    options.readingsInFlight = 2;
    options.control = control;
    bool cut[3] = {false, false, false};
    std::vector<FleetOutcome<int>> outcomes(3);
    QTimer::singleShot(200, [control] { control->cancel(); });
    QElapsedTimer t;
    t.start();
    runTask(runFleet<int>(
        3,
        [&](std::size_t i, FleetCall call) {
            // 0 reads (no set), 1 has sent its set, 2 waits for a turn behind them.
            return commandCall(call, i == 1, 600, &cut[i]);
        },
        [&](FleetOutcome<int> o) { outcomes[o.index] = std::move(o); }, options));
    EXPECT_TRUE(cut[0]);
    EXPECT_TRUE(outcomes[0].cancelled);
    EXPECT_FALSE(outcomes[0].error) << "a call cut by the cancel is cancelled, not failed";
    EXPECT_FALSE(cut[1]) << "a call whose set went out was hung up";
    EXPECT_EQ(outcomes[1].value, 1);
    EXPECT_TRUE(outcomes[2].cancelled);
    EXPECT_FALSE(cut[2]);
    EXPECT_GE(t.elapsed(), 550) << "the run ended before the call with a set had finished";
}

TEST(FleetScheduler, ATurnOutlivingItsRunStillReleasesSafely) {
    std::shared_ptr<void> kept;
    runTask(runFleet<int>(
        1,
        [&](std::size_t, FleetCall call) -> QCoro::Task<int> {
            kept = co_await call.remoteOptions({}).beforeCommand();
            co_return 1;
        },
        [](FleetOutcome<int>) {}));
    kept.reset(); // the run is over; the turns it made are kept alive by the turn itself
    SUCCEED();
}

} // namespace
} // namespace sshclock::fleet

namespace sshclock::fleet {
namespace {

TEST(ReadingTurns, AStalledHolderLosesItsTurnWhenTheLeaseEnds) {
    auto turns = std::make_shared<ReadingTurns>(1, std::chrono::milliseconds(50));
    std::shared_ptr<void> stalled = sshclock::testing::runTask(turns->take());
    QElapsedTimer waited;
    waited.start();
    // The stalled call still holds its pointer; the next one gets the place all the same.
    std::shared_ptr<void> next = sshclock::testing::runTask(turns->take());
    EXPECT_GE(waited.elapsed(), 40);
    EXPECT_LT(waited.elapsed(), 2000);
    stalled.reset(); // a late release gives nothing back twice
    EXPECT_EQ(turns->waiting(), 0);
    next.reset();
    // Exactly one place again: one take at once, the second waits for the lease.
    std::shared_ptr<void> a = sshclock::testing::runTask(turns->take());
    waited.restart();
    std::shared_ptr<void> b = sshclock::testing::runTask(turns->take());
    EXPECT_GE(waited.elapsed(), 40);
}

} // namespace
} // namespace sshclock::fleet
