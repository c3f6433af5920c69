#include "date_times.h"

#include <stdexcept>

#include <QCoroSignal>
#include <QSettings>

#include "failure_explanation.h"
#include "failure_text.h"
#include "int_reader.h"
#include "log.h"
#include "login_guard.h"
#include "notices.h"
#include "sync_activity.h"
#include "wire.h"

namespace sshclock {

namespace {

constexpr int kTickMs = 1000;
constexpr qsizetype kMaxOutputInError = 200;

QCoro::Task<std::optional<QString>> yieldPassword(QString password) {
    co_return password;
}

std::vector<std::string> outputLines(const QByteArray& output) {
    std::vector<std::string> lines;
    for (const QByteArray& line : output.split('\n'))
        lines.push_back(line.toStdString());
    return lines;
}

// The first non-empty line of what the command wrote, trimmed, cut to a readable length and
// escaped (control characters as \xHH).
QString firstOutputLine(const QByteArray& output) {
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            return QString::fromStdString(
                ssh::escapeText(trimmed.left(kMaxOutputInError).toStdString()));
    }
    return {};
}

// The saved settings for a sync, always set: their host, port and user name go to the log, and
// no settings at all is the failure the notice names.
QCoro::Task<std::optional<SSHConfig>>
loadSyncSettings(std::function<QCoro::Task<std::optional<SSHConfig>>()> load) {
    std::optional<SSHConfig> config = co_await load();
    if (!config)
        throw std::runtime_error("Exception: 请先在SSH设置页面配置连接信息");
    logLine(QStringLiteral("host: ") + config->host);
    logLine(QStringLiteral("port: ") + config->port);
    logLine(QStringLiteral("username: ") + config->username);
    co_return config;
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
    _startTimer();
    connect(SyncActivity::instance(), &SyncActivity::changed, this, [this] {
        emit isSyncingChanged();
        emit isSettingNowChanged();
    });
    // The server clock card reads once the screen is up.
    QTimer::singleShot(0, this, [this] { _readOnOpen(); });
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
    if (isSyncing() || isSettingNow())
        co_return;
    QPointer<DateTimes> self(this);
    const auto control = SyncActivity::instance()->start(SyncActivity::Kind::PickedTime);
    loginGuard::lift();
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
    std::optional<SSHConfig> config;
    try {
        logLine(QStringLiteral("开始"));
        config = co_await loadSyncSettings(h.loadConfig);
        port = parseInteger(config->port);
        host = config->host;

        // The selection as it stands now; a pick made from here on is for the next sync.
        if (self)
            selection = self->_selectedDateTime;
        text = dateTimeText(selection);
        const QString command = QStringLiteral("date -s \"") + text + QLatin1Char('"');

        const QString password = config->password;
        PasswordSource source = [password] { return yieldPassword(password); };
        const bool sudo = clock::needsSudo(config->username.toStdString());
        RemoteCommandResult result;
        if (!sudo && !hwclock) {
            result = co_await withCallControl(control, [&] {
                return h.runRemote(config->host, port, config->username, source, command);
            });
        } else {
            if (!h.runPrivileged)
                throw Error("NotBuilt", "this build cannot run commands through sudo");
            // Through sudo the password goes to its standard input, never into the command.
            std::optional<ssh::SecretBytes> input;
            if (sudo)
                input = sudoStandardInput(password);
            const QString privileged = QString::fromStdString(
                clock::privilegedSetCommand(command.toStdString(), sudo, hwclock));
            result = co_await withCallControl(control, [&] {
                return h.runPrivileged(config->host, port, config->username, source, privileged,
                                       std::move(input));
            });
        }
        // Done only when the server said so (serverConfirmedSuccess); unknown throws.
        const bool confirmed =
            serverConfirmedSuccess(result, "date", "whether the server's time was set is unknown");
        // A `date` that refused the text or the user ran, but did not set the clock.
        if (!confirmed) {
            if (sudo) {
                const std::vector<std::string> lines = outputLines(result.output);
                const clock::SudoFailure why = clock::classifySudoFailure(result.exitStatus, lines);
                if (why != clock::SudoFailure::None)
                    throw sudoError(why, lines);
            }
            std::string message = "date exited with status " + std::to_string(*result.exitStatus);
            const QString line = firstOutputLine(result.output);
            if (!line.isEmpty())
                message += ": " + line.toStdString();
            throw RemoteCommandError(
                message, causeOfCommandFailure(*result.exitStatus,
                                               QString::fromUtf8(result.output).toStdString()));
        }
        if (hwclock)
            hwclockOutcome = clock::parseHwclockOutcome(outputLines(result.output));
        succeeded = true;
    } catch (const SudoError& e) {
        // Its message is already the plain sentence and the server's line.
        caught = std::current_exception();
        failure = QString::fromStdString(e.message());
    } catch (...) {
        caught = std::current_exception();
        failure = failureText(caught);
    }

    if (config)
        loginGuard::noteOutcome(*config, caught);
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

namespace {

constexpr std::int64_t kInStepNs = clock::kNsPerMs; // "一致 (±1 毫秒)"

} // namespace

QString DateTimes::offsetWords(std::int64_t offsetNs, bool secondsOnly, std::int64_t boundNs) {
    if (secondsOnly) {
        if (offsetNs > -clock::kNsPerSecond / 2 && offsetNs < clock::kNsPerSecond / 2)
            return QStringLiteral("一致 (±1 秒)");
    } else if (offsetNs >= -kInStepNs && offsetNs <= kInStepNs && boundNs <= kInStepNs) {
        // "In step to the millisecond" only where the measurement can tell (its bound).
        return QStringLiteral("一致 (±1 毫秒)");
    }
    return QStringLiteral("服务器比本机") + humanOffsetText(offsetNs);
}

QString DateTimes::residualNotice(std::int64_t residualNs, bool secondsOnly, std::int64_t boundNs) {
    QString text = QStringLiteral("服务器时间已与本机一致，偏差 ") +
                   QString::fromStdString(clock::millisText(residualNs, 1)) +
                   QStringLiteral(" 毫秒");
    if (boundNs >= 0)
        text += QStringLiteral(" (±") + QString::fromStdString(clock::boundMillisText(boundNs)) +
                QStringLiteral(" 毫秒)");
    if (secondsOnly)
        text += QStringLiteral(" (服务器的 date 只能读到整秒)");
    return text;
}

void DateTimes::_updateServerTime() {
    if (!_serverReading)
        return;
    const std::int64_t server = localNowNs() + _serverReading->offsetNs;
    // The server's wall clock, in its own zone, as its `date` would show it.
    const clock::CivilDateTime civil = clock::civilFromNs(
        server + std::int64_t(_serverReading->zoneOffsetSeconds) * clock::kNsPerSecond);
    _serverTimeText = QString::fromStdString(clock::formatDateTimeText(civil));
    emit serverTimeChanged();
}

void DateTimes::_showReading(const ClockReading& r) {
    _serverReading = r;
    _serverState = QStringLiteral("ready");
    _serverMessage.clear();
    _serverNtpWarning = r.ntp && *r.ntp
                            ? QStringLiteral("服务器已启用自动对时 (NTP)，设置的时间可能被覆盖")
                            : QString();
    _serverOffsetText = offsetWords(r.offsetNs, r.secondsOnly, r.offsetBoundNs);
    QStringList details;
    if (r.roundTripNs >= 0)
        details << QStringLiteral("往返 ") +
                       QString::fromStdString(clock::millisText(r.roundTripNs, 1)) +
                       QStringLiteral(" 毫秒");
    // How far the reading itself may be off, from causality alone.
    if (r.offsetBoundNs >= 0)
        details << QStringLiteral("偏差 ±") +
                       QString::fromStdString(clock::boundMillisText(r.offsetBoundNs)) +
                       QStringLiteral(" 毫秒");
    const QString zone =
        r.zone.isEmpty() ? QString::fromStdString(clock::zoneText(r.zoneOffsetSeconds)) : r.zone;
    details << QStringLiteral("时区 ") + zone;
    const clock::CivilDateTime readAt = clock::civilFromNs(
        r.readAtNs + std::int64_t(localZoneOffsetSeconds()) * clock::kNsPerSecond);
    details << QStringLiteral("读取于 ") +
                   QString::fromStdString(clock::formatDateTimeText(readAt)).mid(11, 8);
    if (r.secondsOnly)
        details << QStringLiteral("服务器的 date 只能读到整秒");
    _serverDetailText = details.join(QStringLiteral(" · "));
    const int local = localZoneOffsetSeconds();
    _serverZoneHint.clear();
    if (local != r.zoneOffsetSeconds)
        _serverZoneHint = QStringLiteral("服务器时区 (") + zone + QStringLiteral(") 与本机 (") +
                          QString::fromStdString(clock::zoneText(local)) +
                          QStringLiteral(") 不同：“同步时间到服务器”按服务器时区设置所选时间");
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
    [[maybe_unused]] auto task = readServerClock(ReadCause::Pressed);
}

void DateTimes::_syncToLocalNow() {
    [[maybe_unused]] auto task = syncToLocalNow();
}

QCoro::Task<void> DateTimes::readServerClock(ReadCause cause) {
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
        self->_showReading(*reading);
    else if (unconfigured)
        self->_showServerProblem(QStringLiteral("unconfigured"),
                                 QStringLiteral("尚未配置服务器，请先在SSH设置页面配置连接信息"));
    else
        self->_showServerProblem(QStringLiteral("failed"), QStringLiteral("读取失败: ") + failure);
}

QCoro::Task<void> DateTimes::syncToLocalNow() {
    if (isSyncing() || isSettingNow())
        co_return;
    QPointer<DateTimes> self(this);
    const auto control = SyncActivity::instance()->start(SyncActivity::Kind::LocalNow);
    loginGuard::lift();
    bool setStarted = false;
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
    std::optional<SSHConfig> config;
    try {
        logLine(QStringLiteral("同步为本机当前时间"));
        config = co_await loadSyncSettings(h.loadConfig);
        host = config->host;
        port = parseInteger(config->port);
        const auto& set = hwclock ? h.setClockToNowWithHwclock : h.setClockToNow;
        if (!h.readClock || !set)
            throw Error("NotBuilt", "this build has no clock probe");
        const ClockReading before =
            co_await withCallControl(control, [&] { return h.readClock(*config); });
        if (self)
            self->_showReading(before);
        setStarted = true;
        result = co_await withCallControl(control, [&] { return set(*config, before); });
        logLine(QStringLiteral("command: ") + result->command);
        logLine(QStringLiteral("residual: %1 ms").arg(double(result->residualNs) / 1e6, 0, 'f', 3));
    } catch (const SudoError& e) {
        caught = std::current_exception();
        failure = QString::fromStdString(e.message());
    } catch (const std::exception& e) {
        caught = std::current_exception();
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("未知错误");
    }

    if (config)
        loginGuard::noteOutcome(*config, caught);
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

} // namespace sshclock
