#pragma once

// The home screen's rows of saved servers as a controller: the list loaded into the rows, every
// row's clock read at once, the question before a jump of more than 10 minutes, and both syncs
// over the checked rows, each row with its own progress and result and one notice summing up.
// The screen state (date_times.h) owns one and hands QML its model.

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "clock_probe.h"
#include "date_time_text.h"
#include "server_list_model.h"
#include "sync_undo.h"

namespace sshclock {

class ServerRows : public QObject {
    Q_OBJECT
public:
    explicit ServerRows(QObject* parent = nullptr) : QObject(parent) {}

    ServerListModel* model() { return &_rows; }
    const ServerListModel& rows() const { return _rows; }
    bool multiServer() const { return _rows.rowCount() > 1; }
    bool isReading() const { return _reading; }

    // Reads the saved list into the rows (nothing without a list in the services).
    QCoro::Task<void> load();
    // Reads every row's clock at once; `automatic` (on open, after a sync) skips rows whose
    // server refused the login. A read already running is not started twice.
    QCoro::Task<void> read(bool automatic);

    // Open while a sync waits for the operator: which servers would move by more than
    // 10 minutes, and by how much. Empty when no question is open.
    QString confirmQuestion() const { return _confirmQuestion; }
    // Before a sync: the checked rows to sync, asking first when a set would move one of their
    // servers' clocks by more than 10 minutes (to `selection`, or to this computer's clock).
    // None, with a notice, when no row is checked or the operator declined; none when a
    // question is open already.
    QCoro::Task<std::vector<int>> confirm(bool picked, LocalDateTime selection);
    // The question's answer: "继续同步" goes on, "取消" (the default) changes nothing.
    void answerConfirmation(bool confirmed);
    static inline const QString kDeclinedText = QStringLiteral("已取消同步，没有服务器被改变");

    // A server a sync is about to change and its last reading (none: nothing to judge by).
    struct JumpTarget {
        QString label; // USER@HOST:PORT
        std::optional<ClockReading> reading;
    };
    // The one question of the rows and of the one server of the card: names each target whose
    // set would move its clock by more than 10 minutes and waits for the answer; true to go on
    // (also when nothing needs asking). The controller destroyed meanwhile answers false.
    QCoro::Task<bool> askBeforeJumps(bool picked, std::vector<JumpTarget> targets,
                                     LocalDateTime selection);
    // How far setting the server read as `reading` to `selection` (picked) or to this
    // computer's clock would move it; none when the selection does not read.
    static std::optional<std::int64_t> plannedJumpNs(bool picked, const ClockReading& reading,
                                                     const LocalDateTime& selection);

    // Sets the servers of `checked` at once, to `text` (picked) or to this computer's clock,
    // under the app's sync activity (its 取消 reaches every row). Gives what 撤销 would take back.
    QCoro::Task<std::vector<UndoStep>> sync(std::vector<int> checked, bool picked, QString text,
                                            bool hwclock);

    // The sentence after the summing notice names each server a row reports on.
    static QString rowResultText(const QString& label, const QString& status);

signals:
    void multiServerChanged();
    void readingChanged(bool reading);
    void confirmQuestionChanged();
    void confirmationAnswered(bool confirmed);

private:
    // Asks when a set would move a checked server's clock by more than 10 minutes.
    QCoro::Task<bool> _confirmJumps(bool picked, std::vector<int> rows, LocalDateTime selection);

    ServerListModel _rows;
    QString _confirmQuestion;
    bool _reading = false;
};

} // namespace sshclock
