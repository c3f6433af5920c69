#include "date_times.h"

#include <QCoroSignal>
#include <QSettings>

#include "failure_explanation.h"
#include "failure_text.h"
#include "int_reader.h"
#include "log.h"
#include "notices.h"
#include "server_actions.h"
#include "server_card.h"
#include "server_fanout.h"
#include "ssh_errors.h"
#include "sync_plan.h"

namespace sshclock {

namespace {

constexpr int kTickMs = 1000;

} // namespace

DateTimes::DateTimes(QObject* parent) : QObject(parent) {
    _selectedDateTime = localNow();
    _currentTime = localNow();
    _writeHardwareClock = QSettings().value(kHardwareClockKey, false).toBool();
    _startTimer();
    // The server clock card (or the rows) reads once the screen is up.
    QTimer::singleShot(0, this, [this] {
        if (!screenServices().loadServers) {
            _readServerClock();
            return;
        }
        [[maybe_unused]] auto task = loadServers();
    });
}

DateTimes::~DateTimes() {
    _dispose();
}

void DateTimes::_startTimer() {
    if (_timer)
        return;
    _timer = std::make_unique<QTimer>();
    _timer->setInterval(kTickMs);
    _timer->setTimerType(Qt::PreciseTimer);
    connect(_timer.get(), &QTimer::timeout, this, &DateTimes::_tick);
    _timer->start();
    emit timerActiveChanged();
}

void DateTimes::_dispose() {
    if (_timer)
        _timer->stop();
    _timer.reset();
}

void DateTimes::_tick() {
    _currentTime = localNow();
    emit currentTimeChanged();
    _updateServerTime();
    _servers.tick();
}

void DateTimes::setWriteHardwareClock(bool on) {
    if (_writeHardwareClock == on)
        return;
    _writeHardwareClock = on;
    QSettings settings;
    settings.setValue(kHardwareClockKey, on);
    settings.sync();
    emit writeHardwareClockChanged();
}

void DateTimes::_setSyncing(bool syncing) {
    if (_isSyncing == syncing)
        return;
    _isSyncing = syncing;
    emit isSyncingChanged();
}

QDate DateTimes::pickerStartDate(QDate selected) {
    if (!selected.isValid() || selected < kFirstDate)
        return kFirstDate;
    if (selected > kLastDate)
        return kLastDate;
    return selected;
}

void DateTimes::_syncTimeToServer() {
    [[maybe_unused]] auto task = syncTimeToServer();
}

void DateTimes::_selectDateTime() {
    if (_pickStage != PickStage::None)
        return;
    _pickStage = PickStage::Date;
    const QDate start = pickerStartDate(_selectedDateTime.date);
    emit datePickerRequested(start.year(), start.month(), start.day(), kFirstDate, kLastDate);
}

void DateTimes::answerDatePicker(bool accepted, int year, int month, int day) {
    if (_pickStage != PickStage::Date)
        return;
    const QDate date(year, month, day);
    // The dialog offers nothing outside the range; anything else counts as a cancel.
    if (!accepted || !date.isValid() || date < kFirstDate || date > kLastDate) {
        _finishPick();
        return;
    }
    _pickedDate = date;
    _pickStage = PickStage::Time;
    emit timePickerRequested(_selectedDateTime.time.hour(), _selectedDateTime.time.minute());
}

void DateTimes::answerTimePicker(bool accepted, int hour, int minute) {
    if (_pickStage != PickStage::Time)
        return;
    const QTime time(hour, minute);
    if (accepted && time.isValid()) {
        _selectedDateTime = {_pickedDate, time, 0};
        emit selectedDateTimeChanged();
    }
    _finishPick();
}

void DateTimes::_finishPick() {
    _pickStage = PickStage::None;
    _pickedDate = {};
    emit pickFinished();
}

QCoro::Task<void> DateTimes::selectDateTime() {
    _selectDateTime();
    if (_pickStage != PickStage::None)
        co_await qCoro(this, &DateTimes::pickFinished);
}

QCoro::Task<void> DateTimes::syncTimeToServer() {
    if (_isSyncing || _isSettingNow)
        co_return;
    if (multiServer()) {
        co_await _syncRows(FleetAction::SyncPicked);
        co_return;
    }
    QPointer<DateTimes> self(this);
    _setSyncing(true);
    // Copies: the sync runs to its end even if the panel is destroyed meanwhile.
    const ScreenServices h = screenServices();
    LocalDateTime selection = _selectedDateTime;

    _setExplanation({});
    _hostKeyPrompt.dismiss();
    const bool hwclock = _writeHardwareClock;

    bool succeeded = false;
    std::optional<clock::HwclockOutcome> hwclockOutcome;
    QString text;
    QString failure;
    std::exception_ptr caught;
    QString host;
    qint64 port = 0;
    // After the changed-key dialog the count from before its button, so that the key it
    // recorded is named with the outcome.
    const std::uint64_t learntMark = _retryLearntMark.value_or(ssh::KnownHostsStore::learntCount());
    _retryLearntMark.reset();
    try {
        logLine(QStringLiteral("开始"));
        const SSHConfig config = co_await loadSyncSettings(h.loadConfig);
        port = parseInteger(config.port);
        host = config.host;
        // The selection as it stands now; a pick made from here on is for the next sync.
        if (self)
            selection = self->_selectedDateTime;
        text = dateTimeText(selection);
        hwclockOutcome = co_await setPickedTime(h, config, text, hwclock);
        succeeded = true;
    } catch (...) {
        caught = std::current_exception();
        failure = pickedFailureText(caught);
    }

    if (!self)
        co_return;
    // A key recorded on the way is named whatever the outcome: none is learnt unseen.
    const QString learnt = host.isEmpty() ? QString() : learntKeyLines(learntMark, host, port);
    if (succeeded && hwclockOutcome && !hwclockOutcome->ok()) {
        self->_setExplanation(learnt);
        Notices::instance()->show(QStringLiteral("服务器系统时间已设置为: ") + text +
                                      QStringLiteral("，但硬件时钟未写入: ") +
                                      QString::fromStdString(clock::hwclockReason(*hwclockOutcome)),
                                  Notices::Kind::Default, learnt);
    } else if (succeeded) {
        self->_setExplanation(learnt);
        Notices::instance()->show(
            QStringLiteral("时间同步成功！服务器时间已设置为: ") + text +
                (hwclockOutcome ? QStringLiteral("，已写入硬件时钟") : QString()),
            Notices::Kind::Success, learnt);
    } else {
        self->_showSyncFailure(failure, caught, learnt, RetryAction::SyncPicked);
    }
    self->_setSyncing(false);
    // The card shows where the server's clock is now.
    [[maybe_unused]] auto reread = self->readServerClock();
}

void DateTimes::_setSettingNow(bool setting) {
    if (_isSettingNow == setting)
        return;
    _isSettingNow = setting;
    emit isSettingNowChanged();
}

QString DateTimes::offsetWords(std::int64_t offsetNs, bool secondsOnly) {
    return server_card::offsetWords(offsetNs, secondsOnly);
}

QString DateTimes::residualNotice(std::int64_t residualNs, bool secondsOnly) {
    return server_card::residualNotice(residualNs, secondsOnly);
}

void DateTimes::_updateServerTime() {
    if (!_serverReading)
        return;
    _serverTimeText = server_card::serverTimeAt(*_serverReading, localNowNs());
    emit serverTimeChanged();
}

void DateTimes::_showReading(const ClockReading& r) {
    _serverReading = r;
    _serverState = QStringLiteral("ready");
    _serverMessage.clear();
    const server_card::CardTexts texts = server_card::textsFor(r);
    _serverNtpWarning = texts.ntpWarning;
    _serverOffsetText = texts.offset;
    _serverDetailText = texts.detail;
    _serverZoneHint = texts.zoneHint;
    _updateServerTime();
    emit serverClockChanged();
}

void DateTimes::_showServerProblem(const QString& state, const QString& message) {
    _serverReading.reset();
    _serverState = state;
    _serverMessage = message;
    _serverNtpWarning.clear();
    _serverTimeText.clear();
    _serverOffsetText.clear();
    _serverDetailText.clear();
    _serverZoneHint.clear();
    emit serverTimeChanged();
    emit serverClockChanged();
}

// The read button (and the first read): an action of its own, so the last one's explanation
// goes. The read after a sync keeps the sync's.
void DateTimes::_readServerClock() {
    _setExplanation({});
    [[maybe_unused]] auto task = readServerClock();
}

void DateTimes::_syncToLocalNow() {
    [[maybe_unused]] auto task = syncToLocalNow();
}

QCoro::Task<void> DateTimes::readServerClock() {
    if (multiServer()) {
        co_await _readRows(false);
        co_return;
    }
    const ScreenServices h = screenServices();
    if (_isReadingServer || !h.readClock)
        co_return;
    QPointer<DateTimes> self(this);
    _isReadingServer = true;
    if (!_serverReading)
        _serverState = QStringLiteral("reading");
    emit serverClockChanged();

    std::optional<ClockReading> reading;
    bool unconfigured = false;
    QString failure;
    std::exception_ptr caught;
    QString host;
    qint64 port = 0;
    const std::uint64_t learntMark = ssh::KnownHostsStore::learntCount();
    try {
        const std::optional<SSHConfig> config = co_await h.loadConfig();
        if (!config) {
            unconfigured = true;
        } else {
            host = config->host;
            port = parseInteger(config->port);
            reading = co_await h.readClock(*config);
        }
    } catch (const std::exception& e) {
        caught = std::current_exception();
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("未知错误");
    }
    if (!self)
        co_return;
    self->_isReadingServer = false;
    // A key the read recorded is named, and a failed read explained, unless the card already
    // shows what the action before it (a sync) had to say.
    const QString learnt = host.isEmpty() ? QString() : learntKeyLines(learntMark, host, port);
    if (self->_explanation.isEmpty())
        self->_setExplanation(reading ? learnt : joinLines({failureExplanation(caught), learnt}));
    if (reading)
        self->_showReading(*reading);
    else if (unconfigured)
        self->_showServerProblem(QStringLiteral("unconfigured"),
                                 QStringLiteral("尚未配置服务器，请先在SSH设置页面配置连接信息"));
    else
        self->_showServerProblem(QStringLiteral("failed"), QStringLiteral("读取失败: ") + failure);
}

QCoro::Task<void> DateTimes::syncToLocalNow() {
    if (_isSyncing || _isSettingNow)
        co_return;
    if (multiServer()) {
        co_await _syncRows(FleetAction::SyncToLocalNow);
        co_return;
    }
    QPointer<DateTimes> self(this);
    _setSettingNow(true);
    const ScreenServices h = screenServices();
    const bool hwclock = _writeHardwareClock;
    _setExplanation({});
    _hostKeyPrompt.dismiss();

    std::optional<ClockSetResult> result;
    QString failure;
    std::exception_ptr caught;
    QString host;
    qint64 port = 0;
    const std::uint64_t learntMark = _retryLearntMark.value_or(ssh::KnownHostsStore::learntCount());
    _retryLearntMark.reset();
    try {
        logLine(QStringLiteral("同步为本机当前时间"));
        const SSHConfig config = co_await loadSyncSettings(h.loadConfig);
        host = config.host;
        port = parseInteger(config.port);
        // A named function, not a temporary in the awaited call: g++ 12 destroys such a
        // temporary's copy in the coroutine frame twice.
        std::function<void(const ClockReading&)> showBefore = [self](const ClockReading& before) {
            if (self)
                self->_showReading(before);
        };
        result = co_await setToLocalNow(h, config, hwclock, std::move(showBefore));
    } catch (...) {
        caught = std::current_exception();
        failure = nowFailureText(caught);
    }

    if (!self)
        co_return;
    const QString learnt = host.isEmpty() ? QString() : learntKeyLines(learntMark, host, port);
    if (result && result->hwclock && !result->hwclock->ok()) {
        self->_setExplanation(learnt);
        Notices::instance()->show(
            residualNotice(result->residualNs, result->secondsOnly) +
                QStringLiteral("，但硬件时钟未写入: ") +
                QString::fromStdString(clock::hwclockReason(*result->hwclock)),
            Notices::Kind::Default, learnt);
    } else if (result) {
        self->_setExplanation(learnt);
        Notices::instance()->show(
            residualNotice(result->residualNs, result->secondsOnly) +
                (result->hwclock ? QStringLiteral("，已写入硬件时钟") : QString()),
            Notices::Kind::Success, learnt);
    } else {
        self->_showSyncFailure(failure, caught, learnt, RetryAction::SyncToLocalNow);
    }
    self->_setSettingNow(false);
    co_await self->readServerClock();
}

void DateTimes::_showSyncFailure(const QString& failure, std::exception_ptr caught,
                                 const QString& learnt, RetryAction retry) {
    const QString detail = joinLines({failureExplanation(caught), learnt});
    _setExplanation(detail);
    Notices::instance()->show(QStringLiteral("同步失败: ") + failure, Notices::Kind::Failure,
                              detail);
    _retryAction = retry;
    _hostKeyPrompt.offer(caught);
}

void DateTimes::_setExplanation(const QString& text) {
    if (text == _explanation)
        return;
    _explanation = text;
    emit explanationChanged();
}

void DateTimes::_forgetHostKeyAndRetry() {
    [[maybe_unused]] auto task = forgetHostKeyAndRetry();
}

QCoro::Task<void> DateTimes::forgetHostKeyAndRetry() {
    if (_isSyncing || _isSettingNow || !_hostKeyPrompt.isOpen())
        co_return;
    QPointer<DateTimes> self(this);
    const std::uint64_t mark = ssh::KnownHostsStore::learntCount();
    const ssh::ForgetResult forgot = co_await _hostKeyPrompt.forget();
    if (!self)
        co_return;
    if (!forgot.done) {
        const QString text =
            QStringLiteral("删除旧密钥失败: ") + QString::fromStdString(forgot.detail);
        self->_setExplanation(text);
        Notices::instance()->show(text, Notices::Kind::Failure);
        co_return;
    }
    self->_retryLearntMark = mark;
    if (self->_retryAction == RetryAction::SyncToLocalNow)
        co_await self->syncToLocalNow();
    else
        co_await self->syncTimeToServer();
}

// ---- several servers -----------------------------------------------------------------------

QCoro::Task<void> DateTimes::loadServers() {
    QPointer<DateTimes> self(this);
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
    self->_servers.setServers(std::move(list));
    if (wasMulti != self->multiServer())
        emit self->multiServerChanged();
    self->_readServerClock();
}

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

// One row's sync: the set, then the row's result. Gives whether the server confirmed it.
QCoro::Task<bool> syncRow(QPointer<ServerListModel> rows, int row, SSHConfig server,
                          ScreenServices h, bool picked, QString text, bool hwclock) {
    QString status;
    QString explanation;
    bool failed = false;
    bool refused = false;
    try {
        logSyncTarget(server);
        if (picked) {
            const auto outcome = co_await setPickedTime(h, server, text, hwclock);
            status = QStringLiteral("已设置为 ") + text + hwclockSuffix(outcome);
        } else {
            std::function<void(const ClockReading&)> showBefore =
                [rows, row](const ClockReading& before) {
                    if (rows)
                        rows->update(row, [&](ServerListModel::Row& r) { r.clock = before; });
                };
            const ClockSetResult result =
                co_await setToLocalNow(h, server, hwclock, std::move(showBefore));
            status = QStringLiteral("偏差 ") +
                     QString::fromStdString(clock::millisText(result.residualNs, 1)) +
                     QStringLiteral(" 毫秒") + hwclockSuffix(result.hwclock);
        }
    } catch (...) {
        const std::exception_ptr caught = std::current_exception();
        failed = true;
        status = QStringLiteral("失败: ") +
                 (picked ? pickedFailureText(caught) : nowFailureText(caught));
        explanation = failureExplanation(caught);
        try {
            std::rethrow_exception(caught);
        } catch (const ssh::AuthenticationFailedError&) {
            refused = true;
        } catch (...) {
        }
    }
    if (rows)
        rows->update(row, [&](ServerListModel::Row& r) {
            r.loginRefused = refused;
            r.syncing = false;
            r.status = status;
            r.failed = failed;
            r.explanation = explanation;
        });
    co_return !failed;
}

// Awaits one row's sync and keeps whether the server confirmed it.
QCoro::Task<void> keepOutcome(std::shared_ptr<std::vector<bool>> out, int k,
                              QCoro::Task<bool> task) {
    (*out)[std::size_t(k)] = co_await std::move(task);
}

} // namespace

QString DateTimes::rowResultText(const QString& label, const QString& status) {
    return label + QStringLiteral(": ") + status;
}

QCoro::Task<void> DateTimes::_readRows(bool automatic) {
    const ScreenServices h = screenServices();
    if (_readingRows || !h.readClock)
        co_return;
    QPointer<DateTimes> self(this);
    QPointer<ServerListModel> rows(&_servers);
    _readingRows = true;
    _isReadingServer = true;
    emit serverClockChanged();
    std::vector<int> which;
    std::vector<SSHConfig> servers;
    for (int i = 0; i < _servers.rowCount(); ++i) {
        if (automatic && _servers.row(i).loginRefused)
            continue;
        which.push_back(i);
        servers.push_back(_servers.row(i).server);
        _servers.update(i, [](ServerListModel::Row& r) { r.reading = true; });
    }
    std::function<QCoro::Task<void>(int)> read = [rows, which, servers, h](int k) {
        return readRow(rows, which[std::size_t(k)], servers[std::size_t(k)], h);
    };
    co_await forEachServerAtOnce(int(which.size()), kServersInFlight, std::move(read));
    if (!self)
        co_return;
    self->_readingRows = false;
    self->_isReadingServer = false;
    emit self->serverClockChanged();
}

QCoro::Task<bool> DateTimes::_confirmJumps(FleetAction action, std::vector<int> rows,
                                           LocalDateTime selection) {
    const QString text = dateTimeText(selection);
    const std::optional<clock::CivilDateTime> civil = clock::parseDateTimeText(text.toStdString());
    QStringList lines;
    for (int i : rows) {
        const ServerListModel::Row& r = _servers.row(i);
        if (!r.clock)
            continue; // no reading at hand: as with one server, nothing to ask about
        std::optional<std::int64_t> jump;
        if (action == FleetAction::SyncToLocalNow)
            jump = sync_plan::nowJumpNs(r.clock->offsetNs);
        else if (civil)
            jump = sync_plan::pickedJumpNs(clock::nsFromCivil(*civil), r.clock->zoneOffsetSeconds,
                                           r.clock->offsetNs, localNowNs());
        if (!sync_plan::asksFirst(jump))
            continue;
        lines << serverLabel(r.server) +
                     (*jump > 0 ? QStringLiteral("：时钟将拨快 ")
                                : QStringLiteral("：时钟将拨慢 ")) +
                     humanDurationText(*jump);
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

void DateTimes::answerConfirmation(bool confirmed) {
    if (_confirmQuestion.isEmpty())
        return;
    _confirmQuestion.clear();
    emit confirmQuestionChanged();
    emit confirmationAnswered(confirmed);
}

QCoro::Task<void> DateTimes::_syncRows(FleetAction action) {
    QPointer<DateTimes> self(this);
    QPointer<ServerListModel> rowsModel(&_servers);
    const bool picked = action == FleetAction::SyncPicked;
    picked ? _setSyncing(true) : _setSettingNow(true);
    const ScreenServices h = screenServices();
    const bool hwclock = _writeHardwareClock;
    _setExplanation({});
    _hostKeyPrompt.dismiss();
    auto finish = [self, picked] {
        if (self)
            picked ? self->_setSyncing(false) : self->_setSettingNow(false);
    };

    const std::vector<int> checked = _servers.checkedRows();
    if (checked.empty()) {
        Notices::instance()->show(QStringLiteral("请先勾选要同步的服务器"), Notices::Kind::Failure);
        finish();
        co_return;
    }
    const bool go = co_await _confirmJumps(action, checked, _selectedDateTime);
    if (!self)
        co_return;
    if (!go) {
        Notices::instance()->show(QStringLiteral("已取消同步，没有服务器被改变"));
        finish();
        co_return;
    }
    // The selection as it stands now; a pick made from here on is for the next sync.
    const QString text = dateTimeText(_selectedDateTime);
    logLine(picked ? QStringLiteral("开始") : QStringLiteral("同步为本机当前时间"));
    std::vector<SSHConfig> servers;
    for (int i : checked) {
        servers.push_back(_servers.row(i).server);
        _servers.update(i, [](ServerListModel::Row& r) {
            r.syncing = true;
            r.status.clear();
            r.failed = false;
            r.explanation.clear();
        });
    }
    auto confirmed = std::make_shared<std::vector<bool>>(checked.size(), false);
    std::function<QCoro::Task<void>(int)> run = [=](int k) {
        return keepOutcome(confirmed, k,
                           syncRow(rowsModel, checked[std::size_t(k)], servers[std::size_t(k)], h,
                                   picked, text, hwclock));
    };
    co_await forEachServerAtOnce(int(checked.size()), kServersInFlight, std::move(run));
    if (!self)
        co_return;

    int set = 0;
    QStringList failures;
    for (std::size_t k = 0; k < checked.size(); ++k) {
        if ((*confirmed)[k]) {
            ++set;
            continue;
        }
        const ServerListModel::Row& r = self->_servers.row(checked[k]);
        failures << rowResultText(serverLabel(r.server), r.status);
    }
    const int total = int(checked.size());
    const Notices::Kind kind = set == total ? Notices::Kind::Success
                               : set == 0   ? Notices::Kind::Failure
                                            : Notices::Kind::Default;
    const QString summary = QString::fromStdString(sync_plan::summaryText(total, set));
    logLine(summary);
    Notices::instance()->show(summary, kind, failures.join(QLatin1Char('\n')));
    finish();
    // Where the server is now; a server that refused the login is not asked again unasked.
    co_await self->_readRows(true);
}

} // namespace sshclock
