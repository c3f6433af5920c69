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
#include "server_fanout.h"
#include "ssh_errors.h"
#include "sync_activity.h"
#include "sync_plan.h"

namespace sshclock {

namespace {

// Reads one row's clock into the row.
QCoro::Task<void> readRow(QPointer<ServerListModel> rows, int row, SSHConfig server,
                          ScreenServices h) {
    std::optional<ClockReading> reading;
    QString failure;
    bool refused = false;
    try {
        reading = co_await h.readClock(server);
    } catch (const ssh::AuthenticationFailedError& e) {
        refused = true;
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = nowFailureText(std::current_exception());
    }
    if (!rows)
        co_return;
    rows->update(row, [&](ServerListModel::Row& r) {
        r.reading = false;
        r.clock = reading;
        r.readFailure = failure;
        r.loginRefused = refused;
    });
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
};

// One row's sync: the set, the row's result and the record's line.
QCoro::Task<RowOutcome> syncRow(QPointer<ServerListModel> rows, int row, SSHConfig server,
                                ScreenServices h, bool picked, QString text, bool hwclock,
                                std::optional<ClockReading> before,
                                std::shared_ptr<RemoteCommandControl> control) {
    QString status;
    QString explanation;
    QString failure;
    bool refused = false;
    RowOutcome outcome;
    std::optional<clock::HwclockOutcome> pickedHwclock;
    std::optional<ClockSetResult> result;
    try {
        logSyncTarget(server);
        if (picked) {
            const std::int64_t setStartNs = localNowNs();
            pickedHwclock = co_await setPickedTime(h, server, text, hwclock, control);
            status = QStringLiteral("已设置为 ") + text + hwclockSuffix(pickedHwclock);
            outcome.jumpNs = pickedJump(before, text, setStartNs);
        } else {
            std::function<void(const ClockReading&)> showBefore =
                [rows, row](const ClockReading& reading) {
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
        const std::exception_ptr caught = std::current_exception();
        failure = picked ? pickedFailureText(caught) : nowFailureText(caught);
        status = QStringLiteral("失败: ") + failure;
        explanation = failureExplanation(caught);
        try {
            std::rethrow_exception(caught);
        } catch (const ssh::AuthenticationFailedError&) {
            refused = true;
        } catch (...) {
        }
    }
    {
        std::exception_ptr refusal;
        if (refused)
            refusal = std::make_exception_ptr(
                ssh::AuthenticationFailedError("All authentication methods failed"));
        loginGuard::noteOutcome(server, refusal);
    }
    if (picked)
        recordPickedSet(h, server, before, text, failure, pickedHwclock);
    else
        recordNowSet(h, server, "set-now", before, result, failure);
    outcome.status = status;
    if (rows)
        rows->update(row, [&](ServerListModel::Row& r) {
            r.loginRefused = refused;
            r.syncing = false;
            r.status = status;
            r.failed = !outcome.set;
            r.explanation = explanation;
        });
    co_return outcome;
}

// Awaits one row's task and keeps its outcome.
template <class T>
QCoro::Task<void> keepOutcome(std::shared_ptr<std::vector<T>> out, int k, QCoro::Task<T> task) {
    (*out)[std::size_t(k)] = co_await std::move(task);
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
    if (self->multiServer())
        co_await self->read(true);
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
        if (automatic && _rows.row(i).loginRefused)
            continue;
        which.push_back(i);
        servers.push_back(_rows.row(i).server);
        _rows.update(i, [](ServerListModel::Row& r) { r.reading = true; });
    }
    std::function<QCoro::Task<void>(int)> read = [rows, which, servers, h](int k) {
        return readRow(rows, which[std::size_t(k)], servers[std::size_t(k)], h);
    };
    co_await forEachServerAtOnce(int(which.size()), kServersInFlight, std::move(read));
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
    loginGuard::lift();
    const ScreenServices h = screenServices();
    // 取消 reaches every row: each row's calls run under a control of their own (one call at a
    // time holds a control), and the sync's control hands its cancel on to all of them.
    std::vector<std::shared_ptr<RemoteCommandControl>> rowControls;
    for (std::size_t k = 0; k < checked.size(); ++k)
        rowControls.push_back(std::make_shared<RemoteCommandControl>());
    control->attach({}, [rowControls] {
        for (const auto& c : rowControls)
            c->cancel();
    });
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
    auto outcomes = std::make_shared<std::vector<RowOutcome>>(checked.size());
    std::function<QCoro::Task<void>(int)> run = [=](int k) {
        const std::size_t at = std::size_t(k);
        return keepOutcome(outcomes, k,
                           syncRow(rowsModel, checked[at], servers[at], h, picked, text, hwclock,
                                   readings[at], rowControls[at]));
    };
    co_await forEachServerAtOnce(int(checked.size()), kServersInFlight, std::move(run));

    // The notice is the window's: told also when the screen that started the sync is gone.
    int set = 0;
    QStringList failures;
    std::vector<UndoStep> steps;
    for (std::size_t k = 0; k < checked.size(); ++k) {
        const RowOutcome& outcome = (*outcomes)[k];
        if (outcome.set) {
            ++set;
            if (outcome.jumpNs)
                steps.push_back(UndoStep{servers[k], checked[k], *outcome.jumpNs});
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
