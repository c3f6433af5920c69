#include "date_times.h"

#include <algorithm>
#include <stdexcept>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QSettings>

#include "failure_explanation.h"
#include "failure_text.h"
#include "int_reader.h"
#include "log.h"
#include "login_guard.h"
#include "notices.h"
#include "server_actions.h"
#include "server_card.h"
#include "sync_activity.h"

namespace sshclock {

namespace {

constexpr int kTickMs = 1000;

QCoro::Task<std::optional<SSHConfig>> yieldConfig(std::optional<SSHConfig> config) {
    co_return config;
}

// Where a sync takes its server from: the one its question named, or the store.
std::function<QCoro::Task<std::optional<SSHConfig>>()>
settingsLoader(const ScreenServices& h, std::optional<SSHConfig> asked) {
    if (!asked)
        return h.loadConfig;
    return [asked] { return yieldConfig(asked); };
}

} // namespace

DateTimes::DateTimes(QObject* parent) : QObject(parent) {
    _selectedDateTime = localNow();
    _currentTime = localNow();
    _writeHardwareClock = QSettings().value(kHardwareClockKey, false).toBool();
    connect(&_rows, &ServerRows::multiServerChanged, this, &DateTimes::multiServerChanged);
    connect(&_rows, &ServerRows::confirmQuestionChanged, this, &DateTimes::confirmQuestionChanged);
    connect(&_rows, &ServerRows::confirmationAnswered, this, &DateTimes::confirmationAnswered);
    connect(&_rows, &ServerRows::readingChanged, this, [this](bool reading) {
        _isReadingServer = reading;
        emit serverClockChanged();
    });
    connect(&_syncUndo, &SyncUndo::changed, this, &DateTimes::canUndoChanged);
    _startTimer();
    connect(SyncActivity::instance(), &SyncActivity::changed, this, [this] {
        emit isSyncingChanged();
        emit isSettingNowChanged();
    });
    // The server clock card (or the rows) reads once the screen is up.
    // The server clock card (or the rows) reads once the screen is up.
    QTimer::singleShot(0, this, [this] {
        // The card reads the first server at once; should the list hold more, their rows
        // replace the card and read when it has come.
        _readOnOpen();
        if (screenServices().loadServers) [[maybe_unused]]
            auto task = _openRows();
    });
}

QCoro::Task<void> DateTimes::_openRows() {
    QPointer<DateTimes> self(this);
    co_await _rows.load();
    // The card's read of the first server ends first: a password it had refused is held by
    // then (loginGuard), and the rows' read does not try it a second time.
    while (self && self->multiServer() && self->_isReadingServer)
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    if (self && self->multiServer())
        co_await self->_readRows(true);
}

QCoro::Task<void> DateTimes::loadServers() {
    QPointer<DateTimes> self(this);
    co_await _rows.load();
    if (self && self->multiServer())
        co_await self->_readRows(true);
}

void DateTimes::_readOnOpen() {
    // A sync started on the screen before this one is still running: its result is the
    // reading to show, so the read waits for it.
    if (SyncActivity::instance()->anyRunning()) {
        connect(
            SyncActivity::instance(), &SyncActivity::allEnded, this, [this] { _readOnOpen(); },
            Qt::SingleShotConnection);
        return;
    }
    // A sync of this screen's that ran meanwhile keeps its explanation in the card.
    [[maybe_unused]] auto task = readServerClock(ReadCause::Automatic);
}

bool DateTimes::isSyncing() const {
    return SyncActivity::instance()->running(SyncActivity::Kind::PickedTime);
}

bool DateTimes::isSettingNow() const {
    return SyncActivity::instance()->running(SyncActivity::Kind::LocalNow);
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
    _rows.model()->tick();
    if (_isReadingServer || SyncActivity::instance()->anyRunning())
        emit elapsedChanged();
}

int DateTimes::readElapsed() const {
    return _isReadingServer && _readStarted.isValid() ? int(_readStarted.elapsed() / 1000) : -1;
}

int DateTimes::syncElapsed() const {
    return SyncActivity::instance()->elapsedSeconds();
}

void DateTimes::_cancelRead() {
    if (_isReadingServer && _readControl)
        _readControl->cancel();
}

void DateTimes::_cancelSync() {
    SyncActivity::instance()->cancel();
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
    if (isSyncing() || isSettingNow() || isUndoing())
        co_return;
    if (multiServer()) {
        co_await _syncRows(FleetAction::SyncPicked);
        co_return;
    }
    if (!confirmQuestion().isEmpty())
        co_return; // its question is open already
    QPointer<DateTimes> self(this);
    // Asked before anything starts, like the rows' question.
    const OneServerAnswer answer = co_await _confirmOneServer(FleetAction::SyncPicked);
    if (!self || !answer.go || isSyncing() || isSettingNow() || isUndoing())
        co_return;
    const auto control = SyncActivity::instance()->start(SyncActivity::Kind::PickedTime);
    loginGuard::lift();
    // Copies: the sync runs to its end even if the panel is destroyed meanwhile.
    const ScreenServices h = screenServices();
    LocalDateTime selection = _selectedDateTime;

    _setExplanation({});
    _hostKeyPrompt.dismiss();
    _setUndoSteps({});
    const bool hwclock = _writeHardwareClock;
    // The jump this set applies is judged from the reading the card shows.
    const std::optional<ClockReading> readingBefore = _serverReading;
    std::optional<SSHConfig> server;
    std::int64_t setStartNs = 0;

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
    std::optional<SSHConfig> config;
    try {
        logLine(QStringLiteral("开始"));
        const auto load = settingsLoader(h, answer.config);
        config = co_await loadSyncSettings(load);
        port = parseInteger(config->port);
        host = config->host;

        // The selection as it stands now; a pick made from here on is for the next sync.
        if (self)
            selection = self->_selectedDateTime;
        text = dateTimeText(selection);
        server = config;
        setStartNs = localNowNs();
        hwclockOutcome = co_await setPickedTime(h, *config, text, hwclock, control);
        succeeded = true;
    } catch (...) {
        caught = std::current_exception();
        failure = pickedFailureText(caught);
    }

    if (config)
        loginGuard::noteOutcome(*config, caught);
    if (server)
        recordPickedSet(h, *server, readingBefore, text, succeeded ? QString() : failure,
                        hwclockOutcome);
    if (self && succeeded && server) {
        // Judged from the moment the set started, so long by the time the command took to reach
        // the server's date; the read that follows settles it (SyncUndo::settleCard).
        if (const auto jump = pickedJump(readingBefore, text, setStartNs))
            self->_setUndoSteps(
                {UndoStep{*server, -1, *jump, readingBefore->offsetNs, localNowNs()}});
    }
    // A key recorded on the way is named whatever the outcome: none is learnt unseen.
    const QString learnt = host.isEmpty() ? QString() : learntKeyLines(learntMark, host, port);
    // The notice bar is the window's: the outcome is told even when the screen that started
    // the sync is gone (the next home screen reads the clock once the sync has ended).
    if (succeeded && hwclockOutcome && !hwclockOutcome->ok()) {
        if (self)
            self->_setExplanation(learnt);
        Notices::instance()->show(QStringLiteral("服务器系统时间已设置为: ") + text +
                                      QStringLiteral("，但硬件时钟未写入: ") +
                                      QString::fromStdString(clock::hwclockReason(*hwclockOutcome)),
                                  Notices::Kind::Default, learnt);
    } else if (succeeded) {
        if (self)
            self->_setExplanation(learnt);
        Notices::instance()->show(
            QStringLiteral("时间同步成功！服务器时间已设置为: ") + text +
                (hwclockOutcome ? QStringLiteral("，已写入硬件时钟") : QString()),
            Notices::Kind::Success, learnt);
    } else if (control->cancelled()) {
        _showSyncCancelled(self, !endedBeforeLogin(caught));
    } else {
        _showSyncFailure(self, failure, caught, learnt, RetryAction::SyncPicked);
    }
    SyncActivity::instance()->setRunning(SyncActivity::Kind::PickedTime, false);
    // The card shows where the server's clock is now (not after 取消: the operator has just
    // stopped waiting for that server).
    if (self && !control->cancelled()) [[maybe_unused]]
        auto reread = self->readServerClock();
}

} // namespace sshclock

namespace sshclock {

QString DateTimes::offsetWords(std::int64_t offsetNs, bool secondsOnly, std::int64_t boundNs) {
    return server_card::offsetWords(offsetNs, secondsOnly, boundNs);
}

QString DateTimes::residualNotice(std::int64_t residualNs, bool secondsOnly, std::int64_t boundNs) {
    return server_card::residualNotice(residualNs, secondsOnly, boundNs);
}

void DateTimes::_updateServerTime() {
    if (!_serverReading)
        return;
    _serverTimeText = server_card::serverTimeAt(*_serverReading, localNowNs());
    emit serverTimeChanged();
}

void DateTimes::_showReading(const ClockReading& r, const QString& of) {
    _serverReading = r;
    _serverReadingOf = of;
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
    _serverReadingOf.clear();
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
    [[maybe_unused]] auto task = readServerClock(ReadCause::Pressed);
}

void DateTimes::_syncToLocalNow() {
    [[maybe_unused]] auto task = syncToLocalNow();
}

QCoro::Task<void> DateTimes::readServerClock(ReadCause cause) {
    if (multiServer()) {
        co_await _readRows(cause == ReadCause::Automatic);
        co_return;
    }
    const ScreenServices h = screenServices();
    if (_isReadingServer || !h.readClock)
        co_return;
    QPointer<DateTimes> self(this);
    if (cause == ReadCause::Pressed) {
        loginGuard::lift();
        _hostKeyPrompt.dismiss();
    }
    _isReadingServer = true;
    const auto control = std::make_shared<RemoteCommandControl>();
    _readControl = control;
    _readStarted.start();
    if (!_serverReading)
        _serverState = QStringLiteral("reading");
    emit serverClockChanged();

    std::optional<ClockReading> reading;
    bool unconfigured = false;
    QString failure;
    std::exception_ptr caught;
    QString host;
    qint64 port = 0;
    QString readOf;
    std::optional<SSHConfig> readFrom;
    const std::uint64_t learntMark = _retryLearntMark.value_or(ssh::KnownHostsStore::learntCount());
    _retryLearntMark.reset();
    bool held = false;
    try {
        const std::optional<SSHConfig> config = co_await h.loadConfig();
        if (!config) {
            unconfigured = true;
        } else if (cause == ReadCause::Automatic && !loginGuard::mayLogInUnasked(*config)) {
            held = true;
        } else {
            host = config->host;
            port = parseInteger(config->port);
            readOf = serverLabel(*config);
            readFrom = config;
            try {
                reading = co_await withCallControl(control, [&] { return h.readClock(*config); });
                loginGuard::noteOutcome(*config, {});
            } catch (...) {
                loginGuard::noteOutcome(*config, std::current_exception());
                throw;
            }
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
    if (held) {
        // Nothing logged in: an older reading stays as it was, without one the card says why.
        if (self->_serverReading)
            emit self->serverClockChanged();
        else
            self->_showServerProblem(QStringLiteral("failed"), kLoginHeldText);
        co_return;
    }
    if (!reading && control->cancelled()) {
        // The operator stopped waiting: the reading before stays, or the card says so.
        if (self->_serverReading)
            emit self->serverClockChanged();
        else
            self->_showServerProblem(QStringLiteral("failed"), kReadCancelledText);
        co_return;
    }
    if (cause == ReadCause::Pressed && self->_hostKeyPrompt.offer(caught))
        self->_retryAction = RetryAction::Read;
    // A key the read recorded is named, and a failed read explained, unless the card already
    // shows what the action before it (a sync) had to say.
    const QString learnt = host.isEmpty() ? QString() : learntKeyLines(learntMark, host, port);
    if (self->_explanation.isEmpty())
        self->_setExplanation(reading ? learnt : joinLines({failureExplanation(caught), learnt}));
    if (reading) {
        // The read that follows a picked-time set makes its undo's jump exact.
        if (readFrom)
            self->_syncUndo.settleCard(*readFrom, *reading);
        self->_showReading(*reading, readOf);
    } else if (unconfigured)
        self->_showServerProblem(QStringLiteral("unconfigured"),
                                 QStringLiteral("尚未配置服务器，请先在SSH设置页面配置连接信息"));
    else
        self->_showServerProblem(QStringLiteral("failed"), QStringLiteral("读取失败: ") + failure);
}

QCoro::Task<void> DateTimes::syncToLocalNow() {
    if (isSyncing() || isSettingNow() || isUndoing())
        co_return;
    if (multiServer()) {
        co_await _syncRows(FleetAction::SyncToLocalNow);
        co_return;
    }
    if (!confirmQuestion().isEmpty())
        co_return;
    QPointer<DateTimes> self(this);
    const OneServerAnswer answer = co_await _confirmOneServer(FleetAction::SyncToLocalNow);
    if (!self || !answer.go || isSyncing() || isSettingNow() || isUndoing())
        co_return;
    const auto control = SyncActivity::instance()->start(SyncActivity::Kind::LocalNow);
    loginGuard::lift();
    bool setStarted = false;
    const ScreenServices h = screenServices();
    const bool hwclock = _writeHardwareClock;
    _setExplanation({});
    _hostKeyPrompt.dismiss();
    _setUndoSteps({});
    std::optional<SSHConfig> server;
    const std::optional<ClockReading> readingBefore = _serverReading;

    std::optional<ClockSetResult> result;
    QString failure;
    std::exception_ptr caught;
    QString host;
    qint64 port = 0;
    const std::uint64_t learntMark = _retryLearntMark.value_or(ssh::KnownHostsStore::learntCount());
    _retryLearntMark.reset();
    std::optional<SSHConfig> config;
    try {
        logLine(QStringLiteral("同步为本机当前时间"));
        const auto load = settingsLoader(h, answer.config);
        config = co_await loadSyncSettings(load);
        host = config->host;
        port = parseInteger(config->port);
        server = config;
        // A named function, not a temporary in the awaited call: g++ 12 destroys such a
        // temporary's copy in the coroutine frame twice.
        std::function<void(const ClockReading&)> showBefore =
            [self, &setStarted, of = serverLabel(*config)](const ClockReading& before) {
                if (self)
                    self->_showReading(before, of);
                setStarted = true;
            };
        result = co_await setToLocalNow(h, *config, hwclock, std::move(showBefore), control);
    } catch (...) {
        caught = std::current_exception();
        failure = nowFailureText(caught);
    }

    if (config)
        loginGuard::noteOutcome(*config, caught);
    if (server)
        recordNowSet(h, *server, "set-now", result ? result->before : readingBefore, result,
                     failure);
    if (self && result && server)
        self->_setUndoSteps({UndoStep{*server, -1, result->residualNs - result->before.offsetNs}});
    const QString learnt = host.isEmpty() ? QString() : learntKeyLines(learntMark, host, port);
    // Told even when the screen is gone, like the picked-time sync.
    if (result && result->hwclock && !result->hwclock->ok()) {
        if (self)
            self->_setExplanation(learnt);
        Notices::instance()->show(
            residualNotice(result->residualNs, result->secondsOnly, result->residualBoundNs) +
                QStringLiteral("，但硬件时钟未写入: ") +
                QString::fromStdString(clock::hwclockReason(*result->hwclock)),
            Notices::Kind::Default, learnt);
    } else if (result) {
        if (self)
            self->_setExplanation(learnt);
        Notices::instance()->show(
            residualNotice(result->residualNs, result->secondsOnly, result->residualBoundNs) +
                (result->hwclock ? QStringLiteral("，已写入硬件时钟") : QString()),
            Notices::Kind::Success, learnt);
    } else if (control->cancelled()) {
        _showSyncCancelled(self, setStarted && !endedBeforeLogin(caught));
    } else {
        _showSyncFailure(self, failure, caught, learnt, RetryAction::SyncToLocalNow);
    }
    SyncActivity::instance()->setRunning(SyncActivity::Kind::LocalNow, false);
    if (self && !control->cancelled())
        co_await self->readServerClock();
}

void DateTimes::_showSyncFailure(QPointer<DateTimes> panel, const QString& failure,
                                 std::exception_ptr caught, const QString& learnt,
                                 RetryAction retry) {
    const QString detail = joinLines({failureExplanation(caught), learnt});
    Notices::instance()->show(QStringLiteral("同步失败: ") + failure, Notices::Kind::Failure,
                              detail);
    if (!panel)
        return;
    panel->_setExplanation(detail);
    panel->_retryAction = retry;
    panel->_hostKeyPrompt.offer(caught);
}

void DateTimes::_showSyncCancelled(QPointer<DateTimes> panel, bool commandMayHaveRun) {
    Notices::instance()->show(commandMayHaveRun ? kSyncCancelledUnknown : kSyncCancelledUnchanged,
                              commandMayHaveRun ? Notices::Kind::Failure : Notices::Kind::Default);
    if (panel)
        panel->_setExplanation({});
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
    if (isSyncing() || isSettingNow() || !_hostKeyPrompt.isOpen())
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
    if (self->_retryAction == RetryAction::Read) {
        self->_setExplanation({});
        co_await self->readServerClock(ReadCause::Pressed);
    } else if (self->_retryAction == RetryAction::SyncToLocalNow)
        co_await self->syncToLocalNow();
    else
        co_await self->syncTimeToServer();
}

// ---- several servers -----------------------------------------------------------------------

QCoro::Task<void> DateTimes::_syncRows(FleetAction action) {
    QPointer<DateTimes> self(this);
    const bool picked = action == FleetAction::SyncPicked;
    const std::vector<int> checked = co_await _rows.confirm(picked, _selectedDateTime);
    if (!self || checked.empty())
        co_return;
    if (isSyncing() || isSettingNow() || isUndoing())
        co_return;
    _setExplanation({});
    _hostKeyPrompt.dismiss();
    _setUndoSteps({});
    // The selection as it stands now; a pick made from here on is for the next sync.
    std::vector<UndoStep> steps =
        co_await _rows.sync(checked, picked, dateTimeText(_selectedDateTime), _writeHardwareClock);
    if (!self)
        co_return;
    self->_setUndoSteps(std::move(steps));
    // Where the server is now; a server that refused the login is not asked again unasked.
    // Those readings also make each picked-time jump exact.
    co_await self->_readRows(true);
    if (self)
        self->_syncUndo.settle(self->_rows.rows());
}

// ---- 撤销 -------------------------------------------------------------------------------------

void DateTimes::_undo() {
    [[maybe_unused]] auto task = undo();
}

QCoro::Task<void> DateTimes::undo() {
    if (!canUndo() || isSyncing() || isSettingNow())
        co_return;
    QPointer<DateTimes> self(this);
    _setExplanation({});
    const SyncUndo::Ended ended = co_await _syncUndo.run(_rows.model());
    if (!self || !ended.ran)
        co_return;
    if (ended.card) {
        self->_setExplanation(ended.explanation);
        co_await self->readServerClock();
        co_return;
    }
    co_await self->_readRows(true);
}

} // namespace sshclock
