#pragma once

// The rows' actions (read, both syncs, 撤销) through the fleet engine of the command-line tools
// (fleet_scheduler.h): one action per server at once on this event loop, every connection an
// action makes waiting past its login for one of the run's few turns at running a command (so
// that the clock readings stay accurate with many servers), and the screen's 取消 stopping the
// run through a FleetControl.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <QCoroTask>

#include "fleet_scheduler.h"
#include "screen_services.h"

namespace sshclock {

// `h` with every service call that connects started inside a CallOptionsScope of the target's
// FleetCall: the clock probe's calls take a turn for their readings and tell the run when
// their set has gone out (probeOptions), the other calls (the picked-time set) take one from
// their login to their end and count as the set gone out once they have it (remoteOptions);
// the run's cancel hangs up only a target whose set has not gone out.
ScreenServices withFleetTurns(ScreenServices h, const fleet::FleetCall& call);

// Runs action(k, services, call) for k = 0 … count−1 through runFleet, each with `h` taking
// that run's turns; gives every outcome, in index order, once all have ended. A target the
// control cancelled before it started has `cancelled` set and no value.
template <class R>
QCoro::Task<std::vector<fleet::FleetOutcome<R>>> runOnServers(
    std::size_t count, ScreenServices h,
    std::function<QCoro::Task<R>(std::size_t index, ScreenServices h, fleet::FleetCall call)>
        action,
    std::shared_ptr<fleet::FleetControl> control = {}) {
    auto outcomes = std::make_shared<std::vector<fleet::FleetOutcome<R>>>(count);
    fleet::FleetAction<R> run = [h, action](std::size_t k, fleet::FleetCall call) {
        return action(k, withFleetTurns(h, call), call);
    };
    fleet::FleetResultSink<R> keep = [outcomes](fleet::FleetOutcome<R> outcome) {
        const std::size_t at = outcome.index;
        (*outcomes)[at] = std::move(outcome);
    };
    fleet::FleetOptions options;
    options.control = std::move(control);
    co_await fleet::runFleet<R>(count, std::move(run), std::move(keep), options);
    co_return std::move(*outcomes);
}

} // namespace sshclock
