#pragma once

// The time-sync panel of the home screen: the live clock, the selected date-time and the sync
// that sets the server's clock to it. HoemPage.qml draws this state and forwards presses.
//
// Actions are fire-and-forget coroutines that catch everything. They hold a QPointer to the
// panel: once the screen is closed (the object destroyed) they show no notice and touch no
// flag, but the work already started (settings load, remote command) still runs to its end.

#include <exception>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QDate>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "clock_probe.h"
#include "date_time_text.h"
#include "error.h"
#include "host_key_prompt.h"
#include "screen_services.h"
#include "server_actions.h"
#include "server_list_model.h"
#include "server_rows.h"
#include "sync_undo.h"

namespace sshclock {

class DateTimes : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString _selectedDateTime READ selectedText NOTIFY selectedDateTimeChanged)
    Q_PROPERTY(QString _currentTime READ currentText NOTIFY currentTimeChanged)
    Q_PROPERTY(bool _isSyncing READ isSyncing NOTIFY isSyncingChanged)
    Q_PROPERTY(bool _timerActive READ timerActive NOTIFY timerActiveChanged)
    // In the server clock card until the next action: the last failure's explanation, and the
    // host key the last action recorded, if it recorded one.
    Q_PROPERTY(QString explanation READ explanation NOTIFY explanationChanged)
    // The "主机密钥已改变" dialog's state.
    Q_PROPERTY(sshclock::HostKeyPrompt* hostKeyPrompt READ hostKeyPrompt CONSTANT)
    // The date picker's range as yyyymmdd numbers, for the dialog (kFirstDate, kLastDate).
    Q_PROPERTY(int firstDateKey READ firstDateKey CONSTANT)
    Q_PROPERTY(int lastDateKey READ lastDateKey CONSTANT)
    // The server clock card (below the clock card) and "同步为本机当前时间".
    Q_PROPERTY(bool _isSettingNow READ isSettingNow NOTIFY isSettingNowChanged)
    Q_PROPERTY(bool _isReadingServer READ isReadingServer NOTIFY serverClockChanged)
    // "unconfigured", "reading" (first read), "ready", "failed"; "" before the first read.
    Q_PROPERTY(QString _serverState READ serverState NOTIFY serverClockChanged)
    Q_PROPERTY(QString _serverTime READ serverTimeText NOTIFY serverTimeChanged)
    Q_PROPERTY(QString _serverOffsetText READ serverOffsetText NOTIFY serverClockChanged)
    Q_PROPERTY(QString _serverDetailText READ serverDetailText NOTIFY serverClockChanged)
    Q_PROPERTY(QString _serverZoneHint READ serverZoneHint NOTIFY serverClockChanged)
    Q_PROPERTY(QString _serverMessage READ serverMessage NOTIFY serverClockChanged)
    // The server's automatic time sync is on: a set may be undone by it.
    Q_PROPERTY(QString _serverNtpWarning READ serverNtpWarning NOTIFY serverClockChanged)
    // While a read or a sync waits: whole seconds since it started (-1 when none runs), beside
    // its 取消 button.
    Q_PROPERTY(int _readElapsed READ readElapsed NOTIFY elapsedChanged)
    Q_PROPERTY(int _syncElapsed READ syncElapsed NOTIFY elapsedChanged)
    // "同时写入硬件时钟": off by default, kept in the app's own QSettings file.
    Q_PROPERTY(bool _writeHardwareClock READ writeHardwareClock WRITE setWriteHardwareClock NOTIFY
                   writeHardwareClockChanged)
    // The saved servers' rows. With two or more the screen draws them in place of the server
    // card and both syncs act on the checked rows, all at once; with one it is as ever.
    Q_PROPERTY(sshclock::ServerListModel* servers READ servers CONSTANT)
    Q_PROPERTY(bool _multiServer READ multiServer NOTIFY multiServerChanged)
    // Open while a sync waits for the operator: which servers would move by more than
    // 10 minutes, and by how much. Empty when no question is open.
    Q_PROPERTY(QString confirmQuestion READ confirmQuestion NOTIFY confirmQuestionChanged)
    // "撤销" can be pressed: a sync set at least one clock, less than kUndoWindowMs ago, and
    // nothing was synced or undone since.
    Q_PROPERTY(bool _canUndo READ canUndo NOTIFY canUndoChanged)
    Q_PROPERTY(bool _isUndoing READ isUndoing NOTIFY canUndoChanged)

public:
    // The date picker offers these days and nothing outside them; both ends can be picked.
    static inline const QDate kFirstDate{2020, 1, 1};
    static inline const QDate kLastDate{2030, 1, 1};

    static int dateKey(QDate date) { return date.year() * 10000 + date.month() * 100 + date.day(); }
    int firstDateKey() const { return dateKey(kFirstDate); }
    int lastDateKey() const { return dateKey(kLastDate); }

    explicit DateTimes(QObject* parent = nullptr);
    ~DateTimes() override;

    const LocalDateTime& selectedDateTime() const { return _selectedDateTime; }
    const LocalDateTime& currentTime() const { return _currentTime; }
    QString selectedText() const { return dateTimeText(_selectedDateTime); }
    QString currentText() const { return dateTimeText(_currentTime); }
    // Both syncs' flags are the app's (SyncActivity): a sync started on a screen that was left
    // still shows as running here.
    bool isSyncing() const;
    bool timerActive() const { return _timer && _timer->isActive(); }
    // The 1-second clock itself (tests watch it stop and go away with the panel).
    const QTimer* clockTimer() const { return _timer.get(); }
    bool isSettingNow() const;
    bool isReadingServer() const { return _isReadingServer; }
    QString serverState() const { return _serverState; }
    QString serverTimeText() const { return _serverTimeText; }
    QString serverOffsetText() const { return _serverOffsetText; }
    QString serverDetailText() const { return _serverDetailText; }
    QString serverZoneHint() const { return _serverZoneHint; }
    // A failed read's text, or that nothing is configured.
    QString serverMessage() const { return _serverMessage; }
    const std::optional<ClockReading>& serverReading() const { return _serverReading; }
    QString serverNtpWarning() const { return _serverNtpWarning; }
    bool writeHardwareClock() const { return _writeHardwareClock; }
    void setWriteHardwareClock(bool on);
    // Where the check box is kept (QSettings of this application).
    static inline const QString kHardwareClockKey = QStringLiteral("sync/writeHardwareClock");

    // Starts the 1-second clock (the constructor does; a second call does nothing).
    Q_INVOKABLE void _startTimer();
    // Date picker, then time picker; a completed pick sets the selection to that minute.
    Q_INVOKABLE void _selectDateTime();
    // Sets the server's clock to the selection; ignored while a sync of this panel runs.
    Q_INVOKABLE void _syncTimeToServer();

    // The same two actions as tasks a caller can wait for. A sync goes on to its end after
    // the panel is destroyed; a pick ends with its panel.
    QCoro::Task<void> selectDateTime();
    QCoro::Task<void> syncTimeToServer();

    // Reads the server's clock into the card ("读取服务器时间"; also on open and after every
    // sync). A read already running is not started twice.
    // A read nobody pressed for (on open, after a sync) does not log in with settings whose
    // last login was refused (loginGuard). A pressed one always does, and a changed host key
    // it meets opens the "主机密钥已改变" dialog, whose button reads again.
    enum class ReadCause { Automatic, Pressed };
    Q_INVOKABLE void _readServerClock();
    QCoro::Task<void> readServerClock(ReadCause cause = ReadCause::Automatic);
    // 取消 beside a read or a sync that waits: hangs up its connection (RemoteCommandControl).
    // A cancelled read keeps the reading before it (or says 读取已取消); a cancelled sync says
    // whether the server's clock may have been set.
    Q_INVOKABLE void _cancelRead();
    Q_INVOKABLE void _cancelSync();
    int readElapsed() const;
    int syncElapsed() const;
    static inline const QString kReadCancelledText = QStringLiteral("读取已取消");
    static inline const QString kSyncCancelledUnchanged =
        QStringLiteral("同步已取消，服务器时间未改动");
    static inline const QString kSyncCancelledUnknown =
        QStringLiteral("同步已取消，服务器时间是否已设置未知");
    // What the card says instead of reading when the last login with the settings was refused.
    static inline const QString kLoginHeldText =
        QStringLiteral("登录曾被拒绝，未自动重试：请检查设置，或按“读取服务器时间”重试");
    // "同步为本机当前时间": a fresh reading, the set to this computer's clock, the read-back in
    // the notice, then a new reading for the card. Ignored while either sync runs.
    Q_INVOKABLE void _syncToLocalNow();
    QCoro::Task<void> syncToLocalNow();

    // The card's texts, for a reading (public for the tests).
    // boundNs: the measurement's own bound (−1: unknown).
    static QString offsetWords(std::int64_t offsetNs, bool secondsOnly, std::int64_t boundNs = -1);
    static QString residualNotice(std::int64_t residualNs, bool secondsOnly,
                                  std::int64_t boundNs = -1);

    // The picker dialogs answer here (QML), one answer per request.
    Q_INVOKABLE void answerDatePicker(bool accepted, int year = 0, int month = 0, int day = 0);
    Q_INVOKABLE void answerTimePicker(bool accepted, int hour = 0, int minute = 0);

    // The date the picker should open at: the selection's date, or the nearest end of the range.
    static QDate pickerStartDate(QDate selected);

    QString explanation() const { return _explanation; }
    HostKeyPrompt* hostKeyPrompt() { return &_hostKeyPrompt; }
    // The dialog's "删除旧密钥并重新连接": replaces the old records of the host and port by the
    // key the dialog showed (HostKeyPrompt::forget) and
    // syncs once more, which accepts that key only. The task never throws.
    Q_INVOKABLE void _forgetHostKeyAndRetry();
    QCoro::Task<void> forgetHostKeyAndRetry();

    // The rows (server_rows.h) and 撤销 (sync_undo.h) are controllers of their own; the panel
    // hands QML their state under the names it has always used.
    ServerListModel* servers() { return _rows.model(); }
    bool multiServer() const { return _rows.multiServer(); }
    // Reads the saved list into the rows (on open; nothing without a list in the services),
    // then with two or more every row's clock.
    QCoro::Task<void> loadServers();
    QString confirmQuestion() const { return _rows.confirmQuestion(); }
    // The question's answer: "继续同步" goes on, "取消" (the default) changes nothing and says so
    // (kSyncDeclinedText). With one server the same question is asked of it alone.
    Q_INVOKABLE void answerConfirmation(bool confirmed) { _rows.answerConfirmation(confirmed); }
    static inline const QString kSyncDeclinedText = ServerRows::kDeclinedText;
    static constexpr int kUndoWindowMs = SyncUndo::kWindowMs;
    bool canUndo() const { return _syncUndo.canUndo(); }
    bool isUndoing() const { return _syncUndo.isUndoing(); }
    // Moves every server the last sync set back by the jump it applied (a relative set from a
    // fresh reading, read back like a set), all at once; each result in its row (or the
    // notice, with one server) and in the record.
    Q_INVOKABLE void _undo();
    QCoro::Task<void> undo();
    // The jump each server of the last sync was moved by (for the tests).
    std::vector<std::int64_t> undoJumps() const { return _syncUndo.jumps(); }

    // The sentence after the summing notice names each server a row reports on.
    static QString rowResultText(const QString& label, const QString& status) {
        return ServerRows::rowResultText(label, status);
    }

signals:
    void explanationChanged();
    void multiServerChanged();
    void confirmQuestionChanged();
    void confirmationAnswered(bool confirmed);
    void canUndoChanged();
    void selectedDateTimeChanged();
    void currentTimeChanged();
    void isSyncingChanged();
    void timerActiveChanged();
    void isSettingNowChanged();
    void serverClockChanged();
    void serverTimeChanged();
    void writeHardwareClockChanged();
    void elapsedChanged();

    // Open the date picker at this day (month 1..12) limited to [first, last].
    void datePickerRequested(int year, int month, int day, QDate first, QDate last);
    // Open the time picker at this hour and minute.
    void timePickerRequested(int hour, int minute);

    // A pick has ended, confirmed or not.
    void pickFinished();

private:
    enum class FleetAction { SyncPicked, SyncToLocalNow };
    // Both syncs over the checked rows.
    QCoro::Task<void> _syncRows(FleetAction action);
    // Reads every row's clock at once; `automatic` (after a sync) skips rows whose server
    // refused the login.
    QCoro::Task<void> _readRows(bool automatic) { return _rows.read(automatic); }
    ServerRows _rows;
    SyncUndo _syncUndo;
    // The one server's question, judged by the card's reading when it is of the saved server.
    // `config` is the server it asked about, for the sync to set that one and no other.
    struct OneServerAnswer {
        bool go = true;
        std::optional<SSHConfig> config;
    };
    QCoro::Task<OneServerAnswer> _confirmOneServer(FleetAction action);
    void _setUndoSteps(std::vector<UndoStep> steps) { _syncUndo.setSteps(std::move(steps)); }

    void _tick();
    // `of`: the label of the server read (USER@HOST:PORT).
    void _showReading(const ClockReading& reading, const QString& of);
    void _showServerProblem(const QString& state, const QString& message);
    void _updateServerTime();
    void _dispose();

    LocalDateTime _selectedDateTime;
    LocalDateTime _currentTime;
    std::unique_ptr<QTimer> _timer;
    void _setExplanation(const QString& text);
    QString _explanation;
    HostKeyPrompt _hostKeyPrompt;
    std::optional<std::uint64_t> _retryLearntMark; // set by forgetHostKeyAndRetry()
    // Which action the changed-key dialog's button runs again: the last one that met it.
    enum class RetryAction { SyncPicked, SyncToLocalNow, Read };
    RetryAction _retryAction = RetryAction::SyncPicked;
    // A sync failed: the red notice, its explanation (and any key recorded on the way) on the
    // second line and kept in view, and the changed-key dialog offered, retrying `retry`.
    // Static: the notice is shown also when the panel is gone (then `panel` is null).
    static void _showSyncFailure(QPointer<DateTimes> panel, const QString& failure,
                                 std::exception_ptr caught, const QString& learnt,
                                 RetryAction retry);
    // On opening, beside the card's read: the saved list, and with two or more servers the
    // rows' read once the card's has ended.
    QCoro::Task<void> _openRows();
    // The read on opening, after any sync still running from an earlier screen has ended.
    void _readOnOpen();
    bool _isReadingServer = false;
    std::shared_ptr<RemoteCommandControl> _readControl;
    QElapsedTimer _readStarted;
    // A cancelled sync: the notice, and the card's explanation cleared.
    static void _showSyncCancelled(QPointer<DateTimes> panel, bool commandMayHaveRun);
    QString _serverState;
    QString _serverTimeText;
    QString _serverOffsetText;
    QString _serverDetailText;
    QString _serverZoneHint;
    QString _serverMessage;
    QString _serverNtpWarning;
    bool _writeHardwareClock = false;
    std::optional<ClockReading> _serverReading;
    QString _serverReadingOf; // whose clock _serverReading is (USER@HOST:PORT)

    // The pick runs as a small state machine driven by the dialogs' answers, one answer per
    // request; answers out of turn are ignored.
    enum class PickStage { None, Date, Time };
    void _finishPick();
    PickStage _pickStage = PickStage::None;
    QDate _pickedDate;
};

} // namespace sshclock
