#include "server_fleet.h"

#include <utility>

namespace sshclock {

namespace {

// Makes `f` start its calls inside a BeforeCommandScope of `turn`.
template <class R, class... A>
void takeTurns(std::function<R(A...)>& f, const BeforeCommand& turn) {
    if (!f)
        return;
    f = [inner = std::move(f), turn](A... args) -> R {
        BeforeCommandScope scope(turn);
        return inner(std::move(args)...);
    };
}

} // namespace

ScreenServices withFleetTurns(ScreenServices h, const fleet::FleetCall& call) {
    const BeforeCommand turn = call.remoteOptions({}).beforeCommand;
    takeTurns(h.runRemote, turn);
    takeTurns(h.runPrivileged, turn);
    takeTurns(h.runWithLogin, turn);
    takeTurns(h.readClock, turn);
    takeTurns(h.setClockToNow, turn);
    takeTurns(h.setClockToNowWithHwclock, turn);
    takeTurns(h.setClockBy, turn);
    return h;
}

} // namespace sshclock
