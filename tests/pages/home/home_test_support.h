#pragma once

// Shared by the home screen's state tests: stand-in hooks, a notice recorder and a log
// recorder.

#include <optional>
#include <vector>

#include <ostream>

#include <QCoroSignal>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include "date_times.h"
#include "log.h"
#include "notices.h"
#include "run_task.h"

// Readable QString values in GoogleTest messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

#include "event_loop.h"

namespace sshclock::testing {

struct PostedNotice {
    QString text;
    Notices::Kind kind;
    QString detail; // the second line
};

// Records every notice posted while it lives.
class NoticeRecorder {
public:
    NoticeRecorder() {
        Notices::instance()->clear();
        _connection = QObject::connect(
            Notices::instance(), &Notices::posted,
            [this](const QString& text, Notices::Kind kind, const QString& detail) {
                notices.push_back({text, kind, detail});
            });
    }
    ~NoticeRecorder() {
        QObject::disconnect(_connection);
        Notices::instance()->clear();
    }
    std::vector<PostedNotice> notices;

private:
    QMetaObject::Connection _connection;
};

// Captures log lines while it lives.
class LogRecorder {
public:
    LogRecorder() {
        setLogSink([this](const QString& line) { lines.push_back(line); });
    }
    ~LogRecorder() { setLogSink({}); }
    QStringList lines;
};

// Puts stand-in services in place for one test and restores the previous ones after.
class ScopedServices {
public:
    explicit ScopedServices(ScreenServices services) : _saved(screenServices()) {
        screenServices() = std::move(services);
    }
    ~ScopedServices() { screenServices() = _saved; }

private:
    ScreenServices _saved;
};

// Answers each question the panel asks before a sync that moves a clock by more than
// 10 minutes, as the operator's 继续同步 (or 取消) would, and keeps what was asked. The answer
// comes from the event loop: the sync waits for it only after the question is out.
class ConfirmationAnswerer {
public:
    explicit ConfirmationAnswerer(DateTimes& panel, bool confirm = true) {
        QObject::connect(
            &panel, &DateTimes::confirmQuestionChanged, &_context, [this, &panel, confirm] {
                if (panel.confirmQuestion().isEmpty())
                    return;
                questions << panel.confirmQuestion();
                QTimer::singleShot(0, &panel,
                                   [&panel, confirm] { panel.answerConfirmation(confirm); });
            });
    }
    QStringList questions;

private:
    QObject _context;
};

// Picks `date` and `time` through the two dialogs' answers, as the screen's pickers give them.
inline void pick(DateTimes& panel, QDate date, QTime time) {
    QObject context;
    QObject::connect(&panel, &DateTimes::datePickerRequested, &context,
                     [&](int, int, int, QDate, QDate) {
                         QTimer::singleShot(0, &panel, [&panel, date] {
                             panel.answerDatePicker(true, date.year(), date.month(), date.day());
                         });
                     });
    QObject::connect(&panel, &DateTimes::timePickerRequested, &context, [&](int, int) {
        QTimer::singleShot(0, &panel, [&panel, time] {
            panel.answerTimePicker(true, time.hour(), time.minute());
        });
    });
    runTask(panel.selectDateTime());
}

// Runs the event loop for `ms` milliseconds.
inline void spin(int ms) {
    spinFor(ms);
}

// Relays a timer's timeout as a signal without arguments. Awaiting QTimer::timeout itself would
// hand its QPrivateSignal tag through as a reference to null (undefined behaviour that UBSan
// reports).
class TimeoutRelay : public QObject {
    Q_OBJECT
public:
    explicit TimeoutRelay(QTimer* timer) {
        connect(timer, &QTimer::timeout, this, &TimeoutRelay::fired);
    }
signals:
    void fired();
};

// Ends at the timer's next timeout.
inline QCoro::Task<void> nextTimeout(QTimer* timer) {
    TimeoutRelay relay(timer);
    co_await qCoro(&relay, &TimeoutRelay::fired);
}

} // namespace sshclock::testing
