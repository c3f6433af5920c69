#include "date_times.h"

#include <stdexcept>

#include <QCoroSignal>

#include "failure_explanation.h"
#include "failure_text.h"
#include "int_reader.h"
#include "log.h"
#include "notices.h"

namespace sshclock {

namespace {

constexpr int kTickMs = 1000;
constexpr qsizetype kMaxOutputInError = 200;

QCoro::Task<std::optional<QString>> yieldPassword(QString password) {
    co_return password;
}

// The first non-empty line of what the command wrote, trimmed and cut to a readable length.
QString firstOutputLine(const QByteArray& output) {
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            return trimmed.left(kMaxOutputInError);
    }
    return {};
}

} // namespace

DateTimes::DateTimes(QObject* parent) : QObject(parent) {
    _selectedDateTime = localNow();
    _currentTime = localNow();
    _startTimer();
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
    if (_isSyncing)
        co_return;
    QPointer<DateTimes> self(this);
    _setSyncing(true);
    // Copies: the sync runs to its end even if the panel is destroyed meanwhile.
    const ScreenServices h = screenServices();
    LocalDateTime selection = _selectedDateTime;

    _setExplanation({});
    _hostKeyPrompt.dismiss();
    bool succeeded = false;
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
        const std::optional<SSHConfig> config = co_await h.loadConfig();
        if (!config)
            throw std::runtime_error("Exception: 请先在SSH设置页面配置连接信息");
        logLine(QStringLiteral("host: ") + config->host);
        logLine(QStringLiteral("port: ") + config->port);
        logLine(QStringLiteral("username: ") + config->username);
        port = parseInteger(config->port);
        host = config->host;

        // The selection as it stands now; a pick made from here on is for the next sync.
        if (self)
            selection = self->_selectedDateTime;
        text = dateTimeText(selection);
        const QString command = QStringLiteral("date -s \"") + text + QLatin1Char('"');

        const QString password = config->password;
        PasswordSource source = [password] { return yieldPassword(password); };
        const RemoteCommandResult result =
            co_await h.runRemote(config->host, port, config->username, source, command);
        // A `date` that refused the text or the user ran, but did not set the clock.
        if (result.exitStatus && *result.exitStatus != 0) {
            std::string message = "date exited with status " + std::to_string(*result.exitStatus);
            const QString line = firstOutputLine(result.output);
            if (!line.isEmpty())
                message += ": " + line.toStdString();
            throw RemoteCommandError(
                message, causeOfCommandFailure(*result.exitStatus,
                                               QString::fromUtf8(result.output).toStdString()));
        }
        succeeded = true;
    } catch (...) {
        caught = std::current_exception();
        failure = failureText(caught);
    }

    if (!self)
        co_return;
    // A key recorded on the way is named whatever the outcome: none is learnt unseen.
    const QString learnt = host.isEmpty() ? QString() : learntKeyLines(learntMark, host, port);
    if (succeeded) {
        self->_setExplanation(learnt);
        Notices::instance()->show(QStringLiteral("时间同步成功！服务器时间已设置为: ") + text,
                                  Notices::Kind::Success, learnt);
    } else {
        const QString detail = joinLines({failureExplanation(caught), learnt});
        self->_setExplanation(detail);
        Notices::instance()->show(QStringLiteral("同步失败: ") + failure, Notices::Kind::Failure,
                                  detail);
        self->_hostKeyPrompt.offer(caught);
    }
    self->_setSyncing(false);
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
    if (_isSyncing || !_hostKeyPrompt.isOpen())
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
    co_await self->syncTimeToServer();
}

} // namespace sshclock
