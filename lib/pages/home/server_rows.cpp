#include "server_rows.h"

#include <memory>

#include <QCoroSignal>
#include <QPointer>

#include "failure_explanation.h"
#include "host_key_prompt.h"
#include "log.h"
#include "login_guard.h"
#include "notices.h"
#include "server_actions.h"
#include "server_fleet.h"
#include "ssh_errors.h"
#include "sync_activity.h"
#include "sync_plan.h"

namespace sshclock {

namespace {

// What a row's time says instead of a reading when its server's last login was refused and
// nothing asked to try again.
const QString kRowLoginHeldText = QStringLiteral("登录曾被拒绝，未自动重试");
// The second line of a held row's failure: why the press did not log in.
const QString kRowNotRetriedText = QStringLiteral(
    "此前登录已被拒绝，本次未再登录（以免账户被锁定）：请检查设置，或按“读取服务器时间”重试");
const QString kRowCancelledUnchanged = QStringLiteral("已取消，服务器时间未改动");
const QString kRowCancelledUnknown = QStringLiteral("已取消，服务器时间是否已设置未知");

// Reads one row's clock into the row; the login guard notes how the login went. True when
// it read.
QCoro::Task<bool> readRow(QPointer<ServerListModel> rows, int row, SSHConfig server,
                          ScreenServices h) {
    std::optional<ClockReading> reading;
    QString failure;
    std::exception_ptr caught;
    try {
        reading = co_await h.readClock(server);
    } catch (const ssh::AuthenticationFailedError& e) {
        caught = std::current_exception();
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        caught = std::current_exception();
        failure = nowFailureText(caught);
    }
    loginGuard::noteOutcome(server, caught);
    if (!rows)
        co_return bool(reading);
    rows->update(row, [&](ServerListModel::Row& r) {
        r.reading = false;
        r.clock = reading;
        r.readFailure = failure;
        r.loginRefused = loginGuard::isRefusal(caught);
    });
    co_return bool(reading);
}

QString hwclockSuffix(const std::optional<clock::HwclockOutcome>& hwclock) {
    if (!hwclock)
        return {};
    if (hwclock->ok())
        return QStringLiteral("，已写入硬件时钟");
    return QStringLiteral("，但硬件时钟未写入: ") +
           QString::fromStdString(clock::hwclockReason(*hwclock));
}

// What one row's sync came to: confirmed by the server or not, and the jump it applied when
// that is known.
struct RowOutcome {
    bool set = false;
    std::optional<std::int64_t> jumpNs;
    QString status; // the row's result text
    // A picked-time set: the offset its jump was judged from, and when the set ended
    // (UndoStep).
    std::optional<std::int64_t> offsetBeforeNs;
    std::int64_t setEndNs = 0;
};

// One row's sync: the set, the row's result and the record's line. A server whose login with
// these settings was refused is not logged in to again: its row fails at once with that
// refusal, and nothing is recorded for it (nothing was tried).
QCoro::Task<RowOutcome> syncRow(QPointer<ServerListModel> rows, int row, SSHConfig server,
                                ScreenServices h, bool picked, QString text, bool hwclock,
                                std::optional<ClockReading> before,
                                std::shared_ptr<RemoteCommandControl> control,
                                std::function<bool()> hungUp) {
    QString status;
    QString explanation;
    QString failure;
    RowOutcome outcome;
    std::optional<clock::HwclockOutcome> pickedHwclock;
    std::optional<ClockSetResult> result;
    std::exception_ptr caught;
    const std::exception_ptr held = loginGuard::heldRefusal(server);
    bool setStarted = false;
    try {
        if (held) {
            logLine(QStringLiteral("登录曾被拒绝，未重试: ") + serverLabel(server));
            std::rethrow_exception(held);
        }
        logSyncTarget(server);
        if (picked) {
            const std::int64_t setStartNs = localNowNs();
            pickedHwclock = co_await setPickedTime(h, server, text, hwclock, control);
            status = QStringLiteral("已设置为 ") + text + hwclockSuffix(pickedHwclock);
            outcome.jumpNs = pickedJump(before, text, setStartNs);
            if (outcome.jumpNs) {
                outcome.offsetBeforeNs = before->offsetNs;
                outcome.setEndNs = localNowNs();
            }
        } else {
            std::function<void(const ClockReading&)> showBefore =
                [rows, row, &setStarted](const ClockReading& reading) {
                    setStarted = true;
                    if (rows)
                        rows->update(row, [&](ServerListModel::Row& r) { r.clock = reading; });
                };
            result = co_await setToLocalNow(h, server, hwclock, std::move(showBefore), control);
            status =
                QStringLiteral("偏差 ") +
                QString::fromStdString(clock::millisText(result->residualNs, 1)) +
                QStringLiteral(" 毫秒") +
                (result->residualBoundNs >= 0
                     ? QStringLiteral(" (±") +
                           QString::fromStdString(clock::boundMillisText(result->residualBoundNs)) +
                           QStringLiteral(" 毫秒)")
                     : QString()) +
                hwclockSuffix(result->hwclock);
            outcome.jumpNs = result->residualNs - result->before.offsetNs;
            before = result->before;
        }
        outcome.set = true;
    } catch (...) {
        caught = std::current_exception();
        failure = picked ? pickedFailureText(caught) : nowFailureText(caught);
    }
    bool cancelled = false;
    bool mayHaveRun = false;
    if (caught && !held) {
        bool turnCancelled = false;
        try {
            std::rethrow_exception(caught);
        } catch (const fleet::FleetCancelledError&) {
            turnCancelled = true;
        } catch (...) {
        }
        cancelled = turnCancelled || control->cancelled();
        // The run hangs up only a row whose set has not gone out; a set to now first reads,
        // and only its set can have changed the clock.
        mayHaveRun = !hungUp() && !endedBeforeLogin(caught) && (picked || setStarted);
    }
    if (cancelled) {
        status = mayHaveRun ? kRowCancelledUnknown : kRowCancelledUnchanged;
    } else if (caught) {
        status = QStringLiteral("失败: ") + failure;
        explanation = failureExplanation(caught);
        if (held)
            explanation = joinLines({explanation, kRowNotRetriedText});
    }
    if (!held) {
        loginGuard::noteOutcome(server, caught);
        if (picked)
            recordPickedSet(h, server, before, text, failure, pickedHwclock);
        else
            recordNowSet(h, server, "set-now", before, result, failure);
    }
    outcome.status = status;
    if (rows)
        rows->update(row, [&](ServerListModel::Row& r) {
            r.loginRefused = loginGuard::isRefusal(caught);
            r.syncing = false;
            r.status = status;
            r.failed = !outcome.set && (!cancelled || mayHaveRun);
            r.explanation = explanation;
        });
    co_return outcome;
}

} // namespace

QCoro::Task<void> ServerRows::load() {
    QPointer<ServerRows> self(this);
    auto load = screenServices().loadServers;
    std::vector<SSHConfig> list;
    if (load) {
        try {
            list = co_await load();
        } catch (...) {
            // The store logged why; the card reads the one server as it always has, and says
            // why when it cannot.
        }
    }
    if (!self)
        co_return;
    const bool wasMulti = self->multiServer();
    self->_rows.setServers(std::move(list));
    if (wasMulti != self->multiServer())
        emit self->multiServerChanged();
}

QString ServerRows::rowResultText(const QString& label, const QString& status) {
    return label + QStringLiteral(": ") + status;
}

QCoro::Task<void> ServerRows::read(bool automatic) {
    const ScreenServices h = screenServices();
    if (_reading || !h.readClock)
        co_return;
    QPointer<ServerRows> self(this);
    QPointer<ServerListModel> rows(&_rows);
    _reading = true;
    emit readingChanged(true);
    std::vector<int> which;
    std::vector<SSHConfig> servers;
    for (int i = 0; i < _rows.rowCount(); ++i) {
        const SSHConfig& server = _rows.row(i).server;
        if (automatic && !loginGuard::mayLogInUnasked(server)) {
            // Its last login with these settings was refused: the row says so and waits for
            // a press of the read button (or new settings).
            _rows.update(i, [](ServerListModel::Row& r) {
                r.loginRefused = true;
                if (!r.clock && r.readFailure.isEmpty())
                    r.readFailure = kRowLoginHeldText;
            });
            continue;
        }
        which.push_back(i);
        servers.push_back(server);
        _rows.update(i, [](ServerListModel::Row& r) { r.reading = true; });
    }
    std::function<QCoro::Task<bool>(std::size_t, ScreenServices, fleet::FleetCall)> read =
        [rows, which, servers](std::size_t k, ScreenServices turns, fleet::FleetCall) {
            return readRow(rows, which[k], servers[k], std::move(turns));
        };
    co_await runOnServers<bool>(which.size(), h, std::move(read));
    if (!self)
        co_return;
    self->_reading = false;
    emit self->readingChanged(false);
}

QCoro::Task<std::vector<int>> ServerRows::confirm(bool picked, LocalDateTime selection) {
    if (!_confirmQuestion.isEmpty())
        co_return {}; // a question of this screen is open already
    const std::vector<int> checked = _rows.checkedRows();
    if (checked.empty()) {
        Notices::instance()->show(QStringLiteral("请先勾选要同步的服务器"), Notices::Kind::Failure);
        co_return {};
    }
    QPointer<ServerRows> self(this);
    // Asked before anything starts: a screen closed meanwhile leaves no sync behind.
    const bool go = co_await _confirmJumps(picked, checked, selection);
    if (!self)
        co_return {};
    if (!go) {
        Notices::instance()->show(kDeclinedText);
        co_return {};
    }
    co_return checked;
}

QCoro::Task<bool> ServerRows::_confirmJumps(bool picked, std::vector<int> rows,
                                            LocalDateTime selection) {
    std::vector<JumpTarget> targets;
    for (int i : rows)
        targets.push_back({serverLabel(_rows.row(i).server), _rows.row(i).clock});
    co_return co_await askBeforeJumps(picked, std::move(targets), selection);
}

std::optional<std::int64_t> ServerRows::plannedJumpNs(bool picked, const ClockReading& reading,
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

QCoro::Task<bool> ServerRows::askBeforeJumps(bool picked, std::vector<JumpTarget> targets,
                                             LocalDateTime selection) {
    QStringList lines;
    for (const JumpTarget& target : targets) {
        if (!target.reading)
            continue; // no reading at hand: nothing to ask about
        const std::optional<std::int64_t> jump = plannedJumpNs(picked, *target.reading, selection);
        if (!sync_plan::asksFirst(jump))
            continue;
        lines << target.label +
                     (*jump > 0 ? QStringLiteral("：时钟将拨快 ")
                                : QStringLiteral("：时钟将拨慢 ")) +
                     humanDurationText(*jump, 3);
    }
    if (lines.isEmpty())
        co_return true;
    QPointer<ServerRows> self(this);
    _confirmQuestion = QStringLiteral("以下服务器的时钟将改变 10 分钟以上：\n") +
                       lines.join(QLatin1Char('\n')) + QStringLiteral("\n仍要同步吗？");
    emit confirmQuestionChanged();
    const bool confirmed = co_await qCoro(this, &ServerRows::confirmationAnswered);
    if (!self)
        co_return false;
    co_return confirmed;
}

void ServerRows::answerConfirmation(bool confirmed) {
    if (_confirmQuestion.isEmpty())
        return;
    _confirmQuestion.clear();
    emit confirmQuestionChanged();
    emit confirmationAnswered(confirmed);
}

QCoro::Task<std::vector<UndoStep>> ServerRows::sync(std::vector<int> checked, bool picked,
                                                    QString text, bool hwclock) {
    QPointer<ServerListModel> rowsModel(&_rows);
    const SyncActivity::Kind activity =
        picked ? SyncActivity::Kind::PickedTime : SyncActivity::Kind::LocalNow;
    const auto control = SyncActivity::instance()->start(activity);
    const ScreenServices h = screenServices();
    // 取消 reaches every row through the run (FleetControl): it starts no more servers, ends
    // the calls waiting for a turn, and hangs up the calls (each row's own control, one call at
    // a time) of every row whose set has not gone out; a set that has runs to its end.
    auto fleetControl = std::make_shared<fleet::FleetControl>();
    std::vector<std::shared_ptr<RemoteCommandControl>> rowControls;
    for (std::size_t k = 0; k < checked.size(); ++k)
        rowControls.push_back(std::make_shared<RemoteCommandControl>());
    control->attach({}, [fleetControl] { fleetControl->cancel(); });
    auto finish = [control, activity] {
        control->detach();
        SyncActivity::instance()->setRunning(activity, false);
    };

    logLine(picked ? QStringLiteral("开始") : QStringLiteral("同步为本机当前时间"));
    std::vector<SSHConfig> servers;
    std::vector<std::optional<ClockReading>> readings;
    for (int i : checked) {
        servers.push_back(_rows.row(i).server);
        readings.push_back(_rows.row(i).clock);
        _rows.update(i, [](ServerListModel::Row& r) {
            r.syncing = true;
            r.status.clear();
            r.failed = false;
            r.explanation.clear();
        });
    }
    std::function<QCoro::Task<RowOutcome>(std::size_t, ScreenServices, fleet::FleetCall)> run =
        [=](std::size_t k, ScreenServices turns, fleet::FleetCall call) {
            return syncRow(rowsModel, checked[k], servers[k], std::move(turns), picked, text,
                           hwclock, readings[k], rowControls[k], [call] { return call.hungUp(); });
        };
    const std::vector<fleet::FleetOutcome<RowOutcome>> ran =
        co_await runOnServers<RowOutcome>(checked.size(), h, std::move(run), fleetControl);

    // The notice is the window's: told also when the screen that started the sync is gone.
    int set = 0;
    QStringList failures;
    std::vector<UndoStep> steps;
    for (std::size_t k = 0; k < checked.size(); ++k) {
        RowOutcome outcome;
        if (ran[k].value) {
            outcome = *ran[k].value;
        } else {
            // Never started (取消 came first), or failed outside the row's own handling.
            const bool cancelled = ran[k].cancelled;
            outcome.status =
                cancelled ? kRowCancelledUnchanged
                          : QStringLiteral("失败: ") + (ran[k].error ? nowFailureText(ran[k].error)
                                                                     : QStringLiteral("未知错误"));
            if (rowsModel)
                rowsModel->update(checked[k], [&](ServerListModel::Row& r) {
                    r.syncing = false;
                    r.status = outcome.status;
                    r.failed = !cancelled;
                });
        }
        if (outcome.set) {
            ++set;
            if (outcome.jumpNs)
                steps.push_back(UndoStep{servers[k], checked[k], *outcome.jumpNs,
                                         outcome.offsetBeforeNs, outcome.setEndNs});
            continue;
        }
        failures << rowResultText(serverLabel(servers[k]), outcome.status);
    }
    const int total = int(checked.size());
    const Notices::Kind kind = set == total ? Notices::Kind::Success
                               : set == 0   ? Notices::Kind::Failure
                                            : Notices::Kind::Default;
    const QString summary = QString::fromStdString(sync_plan::summaryText(total, set));
    logLine(summary);
    Notices::instance()->show(summary, kind, failures.join(QLatin1Char('\n')));
    finish();
    co_return steps;
}

} // namespace sshclock
