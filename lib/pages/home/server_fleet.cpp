#include "server_fleet.h"

#include <utility>

namespace sshclock {

namespace {

using Hook = std::function<QCoro::Task<std::shared_ptr<void>>()>;

// The turn, then the mark that the target's set has gone out: a remote call of the rows is a
// picked-time set, whose command follows its turn at once.
QCoro::Task<std::shared_ptr<void>> turnThenSetSent(Hook turn, std::function<void()> setSent) {
    std::shared_ptr<void> held = co_await turn();
    if (setSent)
        setSent();
    co_return held;
}

// Makes `f` start its calls inside a CallOptionsScope of `hooks`.
template <class R, class... A>
void withHooks(std::function<R(A...)>& f, const CallOptionsHooks& hooks) {
    if (!f)
        return;
    f = [inner = std::move(f), hooks](A... args) -> R {
        CallOptionsScope scope(hooks);
        return inner(std::move(args)...);
    };
}

} // namespace

ScreenServices withFleetTurns(ScreenServices h, const fleet::FleetCall& call) {
    CallOptionsHooks hooks;
    hooks.probe = [call](ClockProbeOptions o) { return call.probeOptions(std::move(o)); };
    hooks.remote = [call](RemoteCommandOptions o) {
        o = call.remoteOptions(std::move(o));
        if (o.beforeCommand)
            o.beforeCommand = [turn = o.beforeCommand, setSent = call.probeOptions({}).onSetSent] {
                return turnThenSetSent(turn, setSent);
            };
        return o;
    };
    withHooks(h.runRemote, hooks);
    withHooks(h.runPrivileged, hooks);
    withHooks(h.runWithLogin, hooks);
    withHooks(h.readClock, hooks);
    withHooks(h.setClockToNow, hooks);
    withHooks(h.setClockToNowWithHwclock, hooks);
    withHooks(h.setClockBy, hooks);
    return h;
}

} // namespace sshclock
