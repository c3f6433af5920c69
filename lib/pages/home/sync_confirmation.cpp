// The question before a sync that would move a clock by more than 10 minutes (by the offset
// last read), the same for the one server of the card and for the checked rows: each server
// that would move so far is named with the change in human units, 取消 the default. With no
// reading at hand nothing is asked.

#include <QCoroSignal>

#include "date_times.h"
#include "notices.h"
#include "sync_plan.h"

namespace sshclock {

namespace {

// How far setting the server read as `reading` would move its clock.
std::optional<std::int64_t> plannedJump(bool picked, const ClockReading& reading,
                                        const LocalDateTime& selection) {
    if (!picked)
        return sync_plan::nowJumpNs(reading.offsetNs);
    const std::optional<clock::CivilDateTime> civil =
        clock::parseDateTimeText(dateTimeText(selection).toStdString());
    if (!civil)
        return std::nullopt;
    return sync_plan::pickedJumpNs(clock::nsFromCivil(*civil), reading.zoneOffsetSeconds,
                                   reading.offsetNs, localNowNs());
}

} // namespace

QCoro::Task<bool> DateTimes::_askBeforeJumps(FleetAction action, std::vector<JumpTarget> targets,
                                             LocalDateTime selection) {
    QStringList lines;
    for (const JumpTarget& target : targets) {
        if (!target.reading)
            continue; // nothing to judge by: as ever, nothing to ask about
        const std::optional<std::int64_t> jump =
            plannedJump(action == FleetAction::SyncPicked, *target.reading, selection);
        if (!sync_plan::asksFirst(jump))
            continue;
        lines << target.label +
                     (*jump > 0 ? QStringLiteral("：时钟将拨快 ")
                                : QStringLiteral("：时钟将拨慢 ")) +
                     humanDurationText(*jump, 3);
    }
    if (lines.isEmpty())
        co_return true;
    QPointer<DateTimes> self(this);
    _confirmQuestion = QStringLiteral("以下服务器的时钟将改变 10 分钟以上：\n") +
                       lines.join(QLatin1Char('\n')) + QStringLiteral("\n仍要同步吗？");
    emit confirmQuestionChanged();
    const bool confirmed = co_await qCoro(this, &DateTimes::confirmationAnswered);
    if (!self)
        co_return false;
    co_return confirmed;
}

QCoro::Task<DateTimes::OneServerAnswer> DateTimes::_confirmOneServer(FleetAction action) {
    OneServerAnswer answer;
    const std::optional<ClockReading> reading = _serverReading;
    const QString readOf = _serverReadingOf;
    const LocalDateTime selection = _selectedDateTime;
    if (!reading ||
        !sync_plan::asksFirst(plannedJump(action == FleetAction::SyncPicked, *reading, selection)))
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
    std::vector<JumpTarget> targets;
    targets.push_back({readOf, reading});
    answer.go = co_await _askBeforeJumps(action, std::move(targets), selection);
    if (self && !answer.go)
        Notices::instance()->show(kSyncDeclinedText);
    co_return answer;
}

} // namespace sshclock
