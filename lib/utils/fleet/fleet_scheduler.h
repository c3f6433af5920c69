#pragma once

// Many servers at once, on the one event loop: runFleet() runs an action for each target with
// at most `parallel` of them in flight, and hands each target's outcome to a callback as soon
// as it is known. No thread or process per server: every action is a coroutine on this loop.
//
// The clock readings are the only timing-sensitive part of a clock action, so they do not
// share the loop with many others: each call the action makes goes through the run's
// ReadingTurns. The clock probe's calls (FleetCall::probeOptions() sets
// ClockProbeOptions::readingTurn) take a turn only for their reading loops, from the first
// request line to the last tagged reading; the connect, key exchange, login, exec, the set
// itself, the zone and timedatectl of every call in flight run concurrently. Other calls
// (FleetCall::remoteOptions() sets RemoteCommandOptions::beforeCommand) hold a turn from their
// login to their command's end. Why a few, and how many: kReadingsInFlight.
//
// Cancellation: FleetControl::cancel() stops the run from starting targets (their outcome is
// `cancelled`), ends the calls still waiting for a turn (FleetCancelledError: nothing had run
// on their server) and hangs up the calls past their turn (RemoteCommandControl::cancel) of
// every target that has not yet sent a set. A target whose set has gone out
// (ClockProbeOptions::onSetSent) is never cut: its calls run to their own end and report,
// so a cancel never leaves a clock half set or its outcome unknown.
//
// Qt-free apart from QCoro and the event loop it needs; no command-line concerns here.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "clock_probe.h"
#include "error.h"
#include "remote_command.h"

namespace sshclock::fleet {

// A call that was waiting for its turn when the run was cancelled: nothing ran on its server.
SSHCLOCK_ERROR_KIND(FleetCancelledError);

// At most this many calls take their clock readings at once. Measured with 60 sshds on this
// machine's loopback, each with its own fake clock (bench/fleet_bench.py, docs/performance.md),
// the largest true residual after `now` and the wall time:
//   turn over the whole command (login to the command's end), a quiet machine and a busy one:
//     60 at once  13.7 ms / 2.5 s     15.7 ms / 2.8 s
//     16           2.2 ms / 2.8 s      2.5 ms / 3.5 s
//      8           0.40 ms / 3.1 s     3.7 ms / 5.7 s
//      4           0.38 ms / 5.4 s     0.90 ms / 11 s
//   turn over the reading loops alone (today), on a machine at load 6-20, two runs each:
//      8           2.5, 2.9 ms / 2.7, 2.6 s
//      4           2.1, 0.48 ms / 3.2, 3.2 s (0.72 ms / 2.1 s at load 1-6; 1.2, 3.0 ms /
//                  4.1, 4.5 s at load 7-11, where the whole-command span gave 1.3 ms / 6.0 s)
//      2           0.55, 0.30 ms / 6.3, 3.8 s
// With many readings at once the servers' date processes, sshd's replies and this loop's
// reading of them compete for the same cores, and a reading's way back grows longer than its
// way out: the offset was biased by milliseconds. Most of that bias was this loop's own delay:
// a reply waited in its socket while the loop ran other connections' key exchanges and logins,
// and was stamped when the loop got to it. Arrivals now carry the kernel's receive time
// (RemoteCommandOptions::lowLatency), and the bound no longer buys accuracy on loopback. Again
// with 60 sshds, turn over the reading loops, largest true residual / wall time, 3 runs each:
//                    kernel receive times      the time the loop read them
//      4 (today)     0.089, 0.070 ms / 1.7 s   0.799 ms / 1.6 s
//     16             0.097, 0.136 ms / 1.7 s   1.733 ms / 1.7 s
//     60             0.102, 0.116 ms / 1.7 s   1.339 ms / 1.7 s
// Four stays: the wall time is set by the servers' own CPU (a quarter of a second a target on
// these test servers), not by the turns, and the home screen's rows take their turns the same
// way. A reading loop over a slow TCP path (the kernel's own round trip of it at least
// clock::kPacedAloneRoundTripNs) takes no turn at all: behind a 20 ± 5 ms link 60 servers took
// 8.2 s with four loops at a time and 2.4–2.7 s without (one server: 1.5–1.6 s), the largest
// error 3.0 ms before and 1.2–1.5 ms after (docs/performance.md); see
// ClockProbeOptions::readingTurn.
inline constexpr int kReadingsInFlight = 4;
// The default bound on targets in flight.
inline constexpr int kMaxParallel = 64;

// How long one call may keep its turn. A server that stalls in its command (or a hostile one)
// keeps its call going until the call's own bounds end it, but not the turn: after this the
// turn passes on, so a few such servers cannot hold every other server back. A healthy call's
// command takes a fraction of a second here.
inline constexpr std::chrono::milliseconds kTurnLease{3000};

// Turns at running a command: at most `places` held at once; the rest wait, first come first
// served. A turn is released when the shared pointer handed out is destroyed, or when its
// lease runs out, whichever comes first (a zero lease: never; for a wait of unknown length).
class ReadingTurns : public std::enable_shared_from_this<ReadingTurns> {
public:
    explicit ReadingTurns(int places, std::chrono::milliseconds lease = kTurnLease)
        : _free(places < 1 ? 1 : places), _lease(lease) {}

    // Waits for a free slot (resumed on a later turn of the event loop); throws
    // FleetCancelledError when cancel() was called before or during the wait.
    QCoro::Task<std::shared_ptr<void>> take();
    // Wakes every waiter with FleetCancelledError; later take() calls throw at once.
    void cancel();
    bool cancelled() const { return _cancelled; }
    int waiting() const { return int(_waiters.size()); }

private:
    struct Waiter;
    friend struct Turn;
    void release();
    void resumeLater(std::coroutine_handle<> h);

    int _free;
    std::chrono::milliseconds _lease;
    bool _cancelled = false;
    std::deque<Waiter*> _waiters;
};

// One target's calls as a cancel of the run sees them: the control their driver is attached to,
// and whether a set has gone out (from then on nothing hangs them up).
struct FleetCallState {
    std::shared_ptr<RemoteCommandControl> control = std::make_shared<RemoteCommandControl>();
    bool setSent = false;
    bool hungUp = false; // the run's cancel ended this target's calls before any set went out

    void cancel() {
        if (setSent || hungUp)
            return;
        hungUp = true;
        control->cancel();
    }
};

// What one target's action gets: the run's turns, to put into every call it makes, and the
// target's control for the run's cancel.
class FleetCall {
public:
    FleetCall(std::size_t index, std::shared_ptr<ReadingTurns> turns,
              std::shared_ptr<FleetCallState> state = std::make_shared<FleetCallState>())
        : _index(index), _turns(std::move(turns)), _state(std::move(state)) {}

    std::size_t index() const { return _index; }
    // `base` with beforeCommand set to take one of the run's turns, and its control (the
    // caller's, or the target's own when it gave none) reached by the run's cancel.
    RemoteCommandOptions remoteOptions(RemoteCommandOptions base) const;
    // The same for the clock probe's calls; a set that goes out (onSetSent) takes the target
    // out of the cancel's reach.
    ClockProbeOptions probeOptions(ClockProbeOptions base) const;
    // The run's cancel hung up this target's calls (before any set went out): whatever they
    // failed with, nothing was set.
    bool hungUp() const { return _state && _state->hungUp; }

private:
    std::size_t _index;
    std::shared_ptr<ReadingTurns> _turns;
    std::shared_ptr<FleetCallState> _state;
};

// Cancels a run from outside (a screen's "stop", a window closing, SIGINT).
class FleetControl {
public:
    void cancel() {
        _cancelled = true;
        if (auto t = _turns.lock())
            t->cancel();
        for (const std::weak_ptr<FleetCallState>& c : _calls)
            if (auto call = c.lock())
                call->cancel();
    }
    bool cancelled() const { return _cancelled; }

    // runFleet's side.
    void attach(const std::shared_ptr<ReadingTurns>& turns) {
        _turns = turns;
        if (_cancelled)
            turns->cancel();
    }
    void track(const std::shared_ptr<FleetCallState>& call) {
        std::erase_if(_calls, [](const std::weak_ptr<FleetCallState>& c) { return c.expired(); });
        _calls.push_back(call);
        if (_cancelled)
            call->cancel();
    }

private:
    bool _cancelled = false;
    std::weak_ptr<ReadingTurns> _turns;
    std::vector<std::weak_ptr<FleetCallState>> _calls;
};

struct FleetOptions {
    int parallel = kMaxParallel;                // targets in flight at once (at least 1)
    int readingsInFlight = kReadingsInFlight;   // calls running their command at once
    std::shared_ptr<FleetControl> control = {}; // cancellation, if the caller wants it
};

// One target's outcome: its value, or the exception its action threw, or cancelled (the action
// never started, or it ended with FleetCancelledError).
template <class R> struct FleetOutcome {
    std::size_t index = 0;
    std::optional<R> value;
    std::exception_ptr error;
    bool cancelled = false;
};

template <class R>
using FleetAction = std::function<QCoro::Task<R>(std::size_t index, FleetCall call)>;
template <class R> using FleetResultSink = std::function<void(FleetOutcome<R> outcome)>;

namespace detail {

template <class R> struct FleetState {
    std::size_t count = 0;
    std::size_t next = 0;
    FleetAction<R> action;
    FleetResultSink<R> onResult;
    std::shared_ptr<ReadingTurns> turns;
    std::shared_ptr<FleetControl> control;
};

// One of `parallel` workers: takes the next target until none is left.
template <class R> QCoro::Task<void> fleetWorker(std::shared_ptr<FleetState<R>> s) {
    while (s->next < s->count) {
        FleetOutcome<R> out;
        out.index = s->next++;
        if (s->control && s->control->cancelled()) {
            out.cancelled = true;
        } else {
            auto call = std::make_shared<FleetCallState>();
            if (s->control)
                s->control->track(call);
            try {
                out.value.emplace(
                    co_await s->action(out.index, FleetCall(out.index, s->turns, call)));
            } catch (const FleetCancelledError&) {
                out.cancelled = true;
            } catch (...) {
                // A call the cancel hung up fails like a broken one; nothing was set.
                if (call->hungUp)
                    out.cancelled = true;
                else
                    out.error = std::current_exception();
            }
        }
        // The sink's own failure must not lose the other targets' results.
        try {
            if (s->onResult)
                s->onResult(std::move(out));
        } catch (...) {
        }
    }
}

} // namespace detail

// Runs `action` for targets 0 … count−1, at most options.parallel at once, taken in order;
// onResult is called once per target, as each finishes (so not in index order). Returns when
// every target has its outcome.
template <class R>
QCoro::Task<void> runFleet(std::size_t count, FleetAction<R> action, FleetResultSink<R> onResult,
                           FleetOptions options = {}) {
    auto s = std::make_shared<detail::FleetState<R>>();
    s->count = count;
    s->action = std::move(action);
    s->onResult = std::move(onResult);
    s->turns = std::make_shared<ReadingTurns>(options.readingsInFlight);
    s->control = options.control;
    if (s->control)
        s->control->attach(s->turns);
    const std::size_t workers =
        std::min<std::size_t>(count, std::size_t(options.parallel < 1 ? 1 : options.parallel));
    std::vector<QCoro::Task<void>> running;
    running.reserve(workers);
    // QCoro's tasks start at once: every worker is under way before the first is awaited.
    for (std::size_t i = 0; i < workers; ++i)
        running.push_back(detail::fleetWorker<R>(s));
    for (QCoro::Task<void>& t : running)
        co_await t;
}

} // namespace sshclock::fleet
