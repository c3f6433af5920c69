/*
 * Holds the steps of the last sync for a limited time and can move those servers back. setSteps
 * starts the window, and its end drops the steps. Until then settle and settleCard replace a
 * step's jump with the one measured by a later reading. run works on a copy of the steps, moves
 * each server by its negated jump, records the result and sums up in one notice.
 */
#include "sync_undo.h"

#include <memory>

#include "failure_explanation.h"
#include "host_key_prompt.h"
#include "log.h"
#include "notices.h"
#include "server_actions.h"
#include "server_card.h"
#include "server_fleet.h"
#include "server_rows.h"

namespace sshclock {

namespace {

// Success is judged by `result` alone; `failure` and `caught` are filled together when something
// threw.
struct UndoOutcome {
    std::optional<ClockSetResult> result;
    QString failure;
    std::exception_ptr caught;
};

// Moves one server back by `jumpNs`, from a fresh reading; records the step.
QCoro::Task<UndoOutcome> undoOne(ScreenServices h, SSHConfig server, std::int64_t jumpNs) {
    UndoOutcome out;
    std::optional<ClockReading> before;
    // Every failure ends up in the outcome instead of leaving the coroutine, so one server's error
    // does not stop the others and the step is still recorded.
    try {
        if (!h.readClock || !h.setClockBy)
            throw Error("NotBuilt", "this build has no clock probe");
        logSyncTarget(server);
        // Kept outside the try block, so when the set fails after this reading the record still
        // gets the offset from before it.
        before = co_await h.readClock(server);
        // The jump is new minus old server time, so its negative takes it back: a sync that moved
        // the clock by +5 s is undone by -5 s. Time that has passed since the sync is kept.
        out.result = co_await h.setClockBy(server, *before, -jumpNs);
        logLine(QStringLiteral("command: ") + out.result->command);
    } catch (...) {
        out.caught = std::current_exception();
        out.failure = nowFailureText(out.caught);
    }
    recordNowSet(h, server, "undo", before, out.result, out.failure);
    co_return out;
}

// The model is held weakly: if it is destroyed during the undo, the server is still moved back and
// only the row's display is skipped.
QCoro::Task<UndoOutcome> undoRow(QPointer<ServerListModel> rows, int row, ScreenServices h,
                                 SSHConfig server, std::int64_t jumpNs) {
    if (rows)
        rows->update(row, [](ServerListModel::Row& r) {
            r.syncing = true;
            r.status.clear();
            r.failed = false;
            r.explanation.clear();
        });
    UndoOutcome out = co_await undoOne(h, server, jumpNs);
    // Checked again because the model may have gone during the await.
    if (rows)
        rows->update(row, [&](ServerListModel::Row& r) {
            r.syncing = false;
            r.failed = !out.result;
            r.status = out.result ? QStringLiteral("已撤销，") +
                                        server_card::offsetWords(out.result->residualNs,
                                                                 out.result->secondsOnly,
                                                                 out.result->residualBoundNs)
                                  : QStringLiteral("撤销失败: ") + out.failure;
            r.explanation = out.result ? QString() : failureExplanation(out.caught);
        });
    co_return out;
}

} // namespace

SyncUndo::SyncUndo(QObject* parent) : QObject(parent) {
    _window.setSingleShot(true);
    _window.setInterval(kWindowMs);
    connect(&_window, &QTimer::timeout, this, [this] { setSteps({}); });
}

// A new list replaces the old steps and restarts the window in full; an empty one ends it.
void SyncUndo::setSteps(std::vector<UndoStep> steps) {
    // Taken before the steps change, so that changed() is emitted only when the answer differs
    // afterwards.
    const bool could = canUndo();
    _steps = std::move(steps);
    if (_steps.empty())
        _window.stop();
    else
        _window.start();
    if (could != canUndo())
        emit changed();
}

std::vector<std::int64_t> SyncUndo::jumps() const {
    std::vector<std::int64_t> out;
    for (const UndoStep& step : _steps)
        out.push_back(step.jumpNs);
    return out;
}

// Replaces a step's jump with the measured one: an offset of -5,000 ms before the sync and +20 ms
// after it gives a jump of 5,020 ms.
void SyncUndo::settle(const ServerListModel& rows) {
    for (UndoStep& step : _steps) {
        if (!step.offsetBeforeNs || step.row < 0 || step.row >= rows.rowCount())
            continue;
        const ServerListModel::Row& r = rows.row(step.row);
        // The reading must be later than the end of the set, and the row must still hold the same
        // server; an older reading would show the clock before the sync.
        if (!r.clock || r.clock->readAtNs <= step.setEndNs || !(r.server == step.server))
            continue;
        step.jumpNs = r.clock->offsetNs - *step.offsetBeforeNs;
        // Clearing the old offset marks the step as settled, so later readings leave its jump
        // alone.
        step.offsetBeforeNs.reset();
    }
}

void SyncUndo::settleCard(const SSHConfig& server, const ClockReading& r) {
    for (UndoStep& step : _steps) {
        // Row -1 marks the step of the card's one server, which no row reports on.
        if (step.row != -1 || !step.offsetBeforeNs || r.readAtNs <= step.setEndNs ||
            !(step.server == server))
            continue;
        step.jumpNs = r.offsetNs - *step.offsetBeforeNs;
        step.offsetBeforeNs.reset();
    }
}

QCoro::Task<SyncUndo::Ended> SyncUndo::run(QPointer<ServerListModel> rowsModel) {
    if (!canUndo())
        co_return Ended{};
    QPointer<SyncUndo> self(this);
    // A copy, because the window may run out or new steps may arrive while the servers are being
    // moved, and the report below needs the same list.
    const std::vector<UndoStep> steps = _steps;
    const ScreenServices h = screenServices();
    _running = true;
    emit changed();
    logLine(QStringLiteral("撤销"));

    // Captures the steps by value, so the tasks do not depend on this object. The lambda only
    // calls undoRow, whose by-value parameters keep the server and jump after the lambda has
    // returned.
    std::function<QCoro::Task<UndoOutcome>(std::size_t, ScreenServices, fleet::FleetCall)> run =
        [=](std::size_t k, ScreenServices turns, fleet::FleetCall) {
            const UndoStep& step = steps[k];
            return undoRow(rowsModel, step.row, std::move(turns), step.server, step.jumpNs);
        };
    const std::vector<fleet::FleetOutcome<UndoOutcome>> ran =
        co_await runOnServers<UndoOutcome>(steps.size(), h, std::move(run));
    // undoRow catches its own failures: every step has its value.
    std::vector<UndoOutcome> outcomes;
    for (const auto& r : ran)
        outcomes.push_back(r.value.value_or(UndoOutcome{}));
    // The servers have been handled by now; with this object gone only its state and the notice
    // are dropped.
    if (!self)
        co_return Ended{};
    self->_running = false;
    // Used-up steps are dropped whether or not they succeeded, so a failed undo cannot be repeated
    // from here. setSteps signals only a change of canUndo(), hence the emit of its own for the
    // end of the run.
    self->setSteps({});
    emit self->changed();

    Ended ended;
    ended.ran = true;
    int undone = 0;
    QStringList failures;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const UndoOutcome& out = outcomes[k];
        if (out.result)
            ++undone;
        else
            failures << ServerRows::rowResultText(serverLabel(steps[k].server),
                                                  QStringLiteral("撤销失败: ") + out.failure);
    }
    // A single step with a row is still reported as a row, with the summing notice.
    if (steps.size() == 1 && steps.front().row < 0) {
        // The one server of the card: the notice says it all, as the syncs' do.
        ended.card = true;
        const UndoOutcome& out = outcomes.front();
        if (out.result) {
            Notices::instance()->show(QStringLiteral("已撤销上次同步：") +
                                          server_card::offsetWords(out.result->residualNs,
                                                                   out.result->secondsOnly,
                                                                   out.result->residualBoundNs),
                                      Notices::Kind::Success);
        } else {
            ended.explanation = failureExplanation(out.caught);
            Notices::instance()->show(QStringLiteral("撤销失败: ") + out.failure,
                                      Notices::Kind::Failure, ended.explanation);
        }
        co_return ended;
    }
    const int total = int(steps.size());
    // Of 3 servers, 3 undone is a success, 0 a failure, and 1 or 2 the neutral kind, with the
    // failed servers named one per line.
    const Notices::Kind kind = undone == total ? Notices::Kind::Success
                               : undone == 0   ? Notices::Kind::Failure
                                               : Notices::Kind::Default;
    Notices::instance()->show(QStringLiteral("%1 台服务器中 %2 台已撤销").arg(total).arg(undone),
                              kind, failures.join(QLatin1Char('\n')));
    co_return ended;
}

} // namespace sshclock
