#include "date_times.h"

#include <algorithm>
#include <stdexcept>

#include <QCoroSignal>
#include <QSettings>

#include "failure_explanation.h"
#include "failure_text.h"
#include "int_reader.h"
#include "log.h"
#include "login_guard.h"
#include "notices.h"
#include "server_actions.h"
#include "server_card.h"
#include "server_fanout.h"
#include "sync_activity.h"
#include "sync_plan.h"

namespace sshclock {

namespace {

constexpr int kTickMs = 1000;

std::optional<double> msOf(std::optional<std::int64_t> ns) {
    if (!ns)
        return std::nullopt;
    return double(*ns) / 1e6;
}

// The jump a picked-time set applied: the time set against where the server's clock was by
// the reading before (to within the time the command took to reach the server's date).
std::optional<std::int64_t> pickedJump(const std::optional<ClockReading>& before,
                                       const QString& text, std::int64_t setStartNs) {
    const std::optional<clock::CivilDateTime> civil = clock::parseDateTimeText(text.toStdString());
    if (!before || !civil)
        return std::nullopt;
    return sync_plan::pickedJumpNs(clock::nsFromCivil(*civil), before->zoneOffsetSeconds,
                                   before->offsetNs, setStartNs);
}

// A failure's text for the record: a server can echo what it was sent (sudo's password goes
// to its standard input) into the output an error quotes, and the record never holds a secret.
QString withoutSecrets(QString text, const SSHConfig& server) {
    for (const QString& secret : {server.password, server.passphrase})
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("******"));
    return text;
}

void recordPickedSet(const ScreenServices& h, const SSHConfig& server,
                     const std::optional<ClockReading>& before, const QString& text,
                     const QString& failure, const std::optional<clock::HwclockOutcome>& hwclock) {
    if (!h.recordSet)
        return;
    sync_history::Entry e;
    e.when = sync_history::nowText();
    e.server = serverLabel(server);
    e.action = QStringLiteral("set-time");
    if (before)
        e.offsetBeforeMs = msOf(before->offsetNs);
    e.asked = text;
    e.error = withoutSecrets(failure, server);
    e.hwclock = failure.isEmpty() && hwclock && hwclock->ok();
    h.recordSet(e);
}

void recordNowSet(const ScreenServices& h, const SSHConfig& server, const char* action,
                  const std::optional<ClockReading>& before,
                  const std::optional<ClockSetResult>& result, const QString& failure) {
    if (!h.recordSet)
        return;
    sync_history::Entry e;
    e.when = sync_history::nowText();
    e.server = serverLabel(server);
    e.action = QString::fromLatin1(action);
    if (before)
        e.offsetBeforeMs = msOf(before->offsetNs);
    if (result) {
        e.residualMs = msOf(result->residualNs);
        e.hwclock = result->hwclock && result->hwclock->ok();
    } else {
        e.error = withoutSecrets(failure, server);
    }
    h.recordSet(e);
}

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

// A failure that came before the login was through: no command reached the server.
bool endedBeforeLogin(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ssh::SocketException&) {
        return true;
    } catch (const ssh::AuthenticationAbortedError&) {
        return true;
    } catch (const ssh::AuthenticationFailedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

DateTimes::DateTimes(QObject* parent) : QObject(parent) {
    _selectedDateTime = localNow();
    _currentTime = localNow();
    _writeHardwareClock = QSettings().value(kHardwareClockKey, false).toBool();
    _undoWindow.setSingleShot(true);
    _undoWindow.setInterval(kUndoWindowMs);
    connect(&_undoWindow, &QTimer::timeout, this, [this] { _setUndoSteps({}); });
    _startTimer();
    connect(SyncActivity::instance(), &SyncActivity::changed, this, [this] {
        emit isSyncingChanged();
        emit isSettingNowChanged();
    });
    // The server clock card (or the rows) reads once the screen is up.
    QTimer::singleShot(0, this, [this] {
        // The card reads the first server at once; should the list hold more, their rows
        // replace the card and read when it has come.
        _readOnOpen();
        if (screenServices().loadServers) [[maybe_unused]]
            auto task = loadServers();
    });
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
    _servers.tick();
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
    if (isSyncing() || isSettingNow() || _isUndoing)
        co_return;
    if (multiServer()) {
        co_await _syncRows(FleetAction::SyncPicked);
        co_return;
    }
    if (!_confirmQuestion.isEmpty())
        co_return; // its question is open already
    QPointer<DateTimes> self(this);
    // Asked before anything starts, like the rows' question.
    const OneServerAnswer answer = co_await _confirmOneServer(FleetAction::SyncPicked);
    if (!self || !answer.go || isSyncing() || isSettingNow() || _isUndoing)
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
        if (const auto jump = pickedJump(readingBefore, text, setStartNs))
            self->_setUndoSteps({UndoStep{*server, -1, *jump}});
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
    if (reading)
        self->_showReading(*reading, readOf);
    else if (unconfigured)
        self->_showServerProblem(QStringLiteral("unconfigured"),
                                 QStringLiteral("尚未配置服务器，请先在SSH设置页面配置连接信息"));
    else
        self->_showServerProblem(QStringLiteral("failed"), QStringLiteral("读取失败: ") + failure);
}

QCoro::Task<void> DateTimes::syncToLocalNow() {
    if (isSyncing() || isSettingNow() || _isUndoing)
        co_return;
    if (multiServer()) {
        co_await _syncRows(FleetAction::SyncToLocalNow);
        co_return;
    }
    if (!_confirmQuestion.isEmpty())
        co_return;
    QPointer<DateTimes> self(this);
    const OneServerAnswer answer = co_await _confirmOneServer(FleetAction::SyncToLocalNow);
    if (!self || !answer.go || isSyncing() || isSettingNow() || _isUndoing)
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
    if (self->multiServer())
        co_await self->_readRows(true);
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
    std::vector<JumpTarget> targets;
    for (int i : rows)
        targets.push_back({serverLabel(_servers.row(i).server), _servers.row(i).clock});
    co_return co_await _askBeforeJumps(action, std::move(targets), selection);
}

void DateTimes::answerConfirmation(bool confirmed) {
    if (_confirmQuestion.isEmpty())
        return;
    _confirmQuestion.clear();
    emit confirmQuestionChanged();
    emit confirmationAnswered(confirmed);
}

QCoro::Task<void> DateTimes::_syncRows(FleetAction action) {
    if (!_confirmQuestion.isEmpty())
        co_return; // a question of this screen is open already
    QPointer<DateTimes> self(this);
    QPointer<ServerListModel> rowsModel(&_servers);
    const bool picked = action == FleetAction::SyncPicked;
    const std::vector<int> checked = _servers.checkedRows();
    if (checked.empty()) {
        Notices::instance()->show(QStringLiteral("请先勾选要同步的服务器"), Notices::Kind::Failure);
        co_return;
    }
    // Asked before anything starts: a screen closed meanwhile leaves no sync behind.
    const bool go = co_await _confirmJumps(action, checked, _selectedDateTime);
    if (!self)
        co_return;
    if (!go) {
        Notices::instance()->show(kSyncDeclinedText);
        co_return;
    }
    if (isSyncing() || isSettingNow() || _isUndoing)
        co_return;
    const SyncActivity::Kind activity =
        picked ? SyncActivity::Kind::PickedTime : SyncActivity::Kind::LocalNow;
    const auto control = SyncActivity::instance()->start(activity);
    loginGuard::lift();
    const ScreenServices h = screenServices();
    const bool hwclock = _writeHardwareClock;
    _setExplanation({});
    _hostKeyPrompt.dismiss();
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

    // The selection as it stands now; a pick made from here on is for the next sync.
    const QString text = dateTimeText(_selectedDateTime);
    logLine(picked ? QStringLiteral("开始") : QStringLiteral("同步为本机当前时间"));
    _setUndoSteps({});
    std::vector<SSHConfig> servers;
    std::vector<std::optional<ClockReading>> readings;
    for (int i : checked) {
        servers.push_back(_servers.row(i).server);
        readings.push_back(_servers.row(i).clock);
        _servers.update(i, [](ServerListModel::Row& r) {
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
    if (!self)
        co_return;
    self->_setUndoSteps(std::move(steps));
    // Where the server is now; a server that refused the login is not asked again unasked.
    co_await self->_readRows(true);
}

// ---- 撤销 -------------------------------------------------------------------------------------

void DateTimes::_setUndoSteps(std::vector<UndoStep> steps) {
    const bool could = canUndo();
    _undoSteps = std::move(steps);
    if (_undoSteps.empty())
        _undoWindow.stop();
    else
        _undoWindow.start();
    if (could != canUndo())
        emit canUndoChanged();
}

std::vector<std::int64_t> DateTimes::undoJumps() const {
    std::vector<std::int64_t> out;
    for (const UndoStep& step : _undoSteps)
        out.push_back(step.jumpNs);
    return out;
}

void DateTimes::_undo() {
    [[maybe_unused]] auto task = undo();
}

namespace {

struct UndoOutcome {
    std::optional<ClockSetResult> result;
    QString failure;
    std::exception_ptr caught;
};

// Moves one server back by `jumpNs`, from a fresh reading; records the step.
QCoro::Task<UndoOutcome> undoOne(ScreenServices h, SSHConfig server, std::int64_t jumpNs) {
    UndoOutcome out;
    std::optional<ClockReading> before;
    try {
        if (!h.readClock || !h.setClockBy)
            throw Error("NotBuilt", "this build has no clock probe");
        logSyncTarget(server);
        before = co_await h.readClock(server);
        out.result = co_await h.setClockBy(server, *before, -jumpNs);
        logLine(QStringLiteral("command: ") + out.result->command);
    } catch (...) {
        out.caught = std::current_exception();
        out.failure = nowFailureText(out.caught);
    }
    recordNowSet(h, server, "undo", before, out.result, out.failure);
    co_return out;
}

QCoro::Task<void> undoRow(QPointer<ServerListModel> rows, int row, ScreenServices h,
                          SSHConfig server, std::int64_t jumpNs,
                          std::shared_ptr<std::vector<UndoOutcome>> outcomes, int k) {
    if (rows)
        rows->update(row, [](ServerListModel::Row& r) {
            r.syncing = true;
            r.status.clear();
            r.failed = false;
            r.explanation.clear();
        });
    UndoOutcome out = co_await undoOne(h, server, jumpNs);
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
    (*outcomes)[std::size_t(k)] = std::move(out);
}

} // namespace

QCoro::Task<void> DateTimes::undo() {
    if (!canUndo() || isSyncing() || isSettingNow())
        co_return;
    QPointer<DateTimes> self(this);
    QPointer<ServerListModel> rowsModel(&_servers);
    const std::vector<UndoStep> steps = _undoSteps;
    const ScreenServices h = screenServices();
    _isUndoing = true;
    emit canUndoChanged();
    _setExplanation({});
    logLine(QStringLiteral("撤销"));

    auto outcomes = std::make_shared<std::vector<UndoOutcome>>(steps.size());
    std::function<QCoro::Task<void>(int)> run = [=](int k) {
        const UndoStep& step = steps[std::size_t(k)];
        return undoRow(rowsModel, step.row, h, step.server, step.jumpNs, outcomes, k);
    };
    co_await forEachServerAtOnce(int(steps.size()), kServersInFlight, std::move(run));
    if (!self)
        co_return;
    self->_isUndoing = false;
    self->_setUndoSteps({});
    emit self->canUndoChanged();

    int undone = 0;
    QStringList failures;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const UndoOutcome& out = (*outcomes)[k];
        if (out.result)
            ++undone;
        else
            failures << rowResultText(serverLabel(steps[k].server),
                                      QStringLiteral("撤销失败: ") + out.failure);
    }
    if (steps.size() == 1 && steps.front().row < 0) {
        // The one server of the card: the notice says it all, as the syncs' do.
        const UndoOutcome& out = outcomes->front();
        if (out.result) {
            Notices::instance()->show(QStringLiteral("已撤销上次同步：") +
                                          server_card::offsetWords(out.result->residualNs,
                                                                   out.result->secondsOnly,
                                                                   out.result->residualBoundNs),
                                      Notices::Kind::Success);
        } else {
            const QString detail = failureExplanation(out.caught);
            self->_setExplanation(detail);
            Notices::instance()->show(QStringLiteral("撤销失败: ") + out.failure,
                                      Notices::Kind::Failure, detail);
        }
        co_await self->readServerClock();
        co_return;
    }
    const int total = int(steps.size());
    const Notices::Kind kind = undone == total ? Notices::Kind::Success
                               : undone == 0   ? Notices::Kind::Failure
                                               : Notices::Kind::Default;
    Notices::instance()->show(QStringLiteral("%1 台服务器中 %2 台已撤销").arg(total).arg(undone),
                              kind, failures.join(QLatin1Char('\n')));
    co_await self->_readRows(true);
}

} // namespace sshclock
