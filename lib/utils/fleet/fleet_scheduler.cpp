#include "fleet_scheduler.h"

#include <utility>

#include <QTimer>

namespace sshclock::fleet {

struct ReadingTurns::Waiter {
    std::coroutine_handle<> handle;
    bool granted = false;
};

// Hands the place back when the last copy of the turn goes or its lease ends, once. It keeps
// its ReadingTurns alive, so a call that outlives its run still releases into valid memory.
struct Turn {
    std::shared_ptr<ReadingTurns> owner;
    void release() {
        if (auto o = std::exchange(owner, nullptr))
            o->release();
    }
    ~Turn() { release(); }
};

void ReadingTurns::resumeLater(std::coroutine_handle<> h) {
    // Never from inside the releasing call's own stack (it may be deep in a driver's close):
    // on a later turn of the event loop.
    QTimer::singleShot(0, [h] { h.resume(); });
}

QCoro::Task<std::shared_ptr<void>> ReadingTurns::take() {
    if (_cancelled)
        throw FleetCancelledError("the run was cancelled before this call's turn");
    if (_free > 0) {
        --_free;
    } else {
        struct Awaiter {
            ReadingTurns* turns;
            Waiter* waiter;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) {
                waiter->handle = h;
                turns->_waiters.push_back(waiter);
            }
            void await_resume() const noexcept {}
        };
        Waiter waiter;
        co_await Awaiter{this, &waiter};
        // A turn granted but not yet taken up when the run was cancelled goes back unused.
        if (waiter.granted && _cancelled)
            ++_free;
        if (!waiter.granted || _cancelled)
            throw FleetCancelledError("the run was cancelled before this call's turn");
    }
    auto turn = std::make_shared<Turn>();
    turn->owner = shared_from_this();
    if (_lease.count() > 0)
        QTimer::singleShot(_lease, [weak = std::weak_ptr<Turn>(turn)] {
            if (auto t = weak.lock())
                t->release();
        });
    co_return std::shared_ptr<void>(turn);
}

void ReadingTurns::release() {
    if (!_waiters.empty() && !_cancelled) {
        // The slot passes straight to the first waiter.
        Waiter* w = _waiters.front();
        _waiters.pop_front();
        w->granted = true;
        resumeLater(w->handle);
        return;
    }
    ++_free;
}

void ReadingTurns::cancel() {
    _cancelled = true;
    std::deque<Waiter*> waiters;
    waiters.swap(_waiters);
    for (Waiter* w : waiters)
        resumeLater(w->handle);
}

namespace {

// A target whose set has gone out still reads its clock once more when the set's outcome was
// unsure: after a cancel that read goes without a turn (no one else takes turns then).
QCoro::Task<std::shared_ptr<void>> takeTurn(std::shared_ptr<ReadingTurns> turns,
                                            std::shared_ptr<FleetCallState> state) {
    if (state && state->setSent && turns->cancelled())
        co_return std::shared_ptr<void>();
    co_return co_await turns->take();
}

} // namespace

RemoteCommandOptions FleetCall::remoteOptions(RemoteCommandOptions base) const {
    base.beforeCommand = [turns = _turns, state = _state]() { return takeTurn(turns, state); };
    if (_state) {
        if (base.control)
            _state->control = base.control;
        else
            base.control = _state->control;
    }
    return base;
}

ClockProbeOptions FleetCall::probeOptions(ClockProbeOptions base) const {
    base.remote = remoteOptions(std::move(base.remote));
    // The probe takes the turn itself, around its readings only (not the whole command).
    base.readingTurn = std::move(base.remote.beforeCommand);
    base.remote.beforeCommand = {};
    if (_state)
        base.onSetSent = [state = _state, before = std::move(base.onSetSent)] {
            state->setSent = true;
            if (before)
                before();
        };
    return base;
}

} // namespace sshclock::fleet
