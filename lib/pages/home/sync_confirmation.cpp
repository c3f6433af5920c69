// The question before a sync of the one server of the card that would move its clock by more
// than 10 minutes (by the card's last reading): the rows' question (ServerRows::askBeforeJumps),
// asked of that server alone. With no reading at hand nothing is asked.

#include "date_times.h"
#include "notices.h"
#include "sync_plan.h"

namespace sshclock {

QCoro::Task<DateTimes::OneServerAnswer> DateTimes::_confirmOneServer(FleetAction action) {
    OneServerAnswer answer;
    const bool picked = action == FleetAction::SyncPicked;
    const std::optional<ClockReading> reading = _serverReading;
    const QString readOf = _serverReadingOf;
    const LocalDateTime selection = _selectedDateTime;
    if (!reading || !sync_plan::asksFirst(ServerRows::plannedJumpNs(picked, *reading, selection)))
        co_return answer;
    // The reading is judged only for the server it was taken of: the saved one may have
    // changed since (another instance saved), and then there is no reading of it at hand.
    QPointer<DateTimes> self(this);
    const ScreenServices h = screenServices();
    std::optional<SSHConfig> config;
    bool loaded = false;
    try {
        if (h.loadConfig) {
            config = co_await h.loadConfig();
            loaded = true;
        }
    } catch (...) {
        // The sync's own load says why; the question is still asked of the server read.
    }
    if (!self) {
        answer.go = false;
        co_return answer;
    }
    if (loaded && (!config || serverLabel(*config) != readOf))
        co_return answer;
    answer.config = config;
    // (A named list: g++ 12 mis-handles a braced temporary in an awaited call.)
    std::vector<ServerRows::JumpTarget> targets;
    targets.push_back({readOf, reading});
    answer.go = co_await _rows.askBeforeJumps(picked, std::move(targets), selection);
    if (self && !answer.go)
        Notices::instance()->show(kSyncDeclinedText);
    co_return answer;
}

} // namespace sshclock
