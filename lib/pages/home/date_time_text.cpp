#include "date_time_text.h"

#include <chrono>

#include <QDateTime>

#include "clock_math.h"

namespace sshclock {

LocalDateTime localNow() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Floor division keeps the microsecond part in 0..999 before 1970 too.
    qint64 ms = us / 1000;
    int micros = int(us % 1000);
    if (micros < 0) {
        micros += 1000;
        ms -= 1;
    }
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    return {local.date(), local.time(), micros};
}

QString dateTimeText(const LocalDateTime& value) {
    // One writer for the form, shared with sshclock-time (clock_math.h).
    clock::CivilDateTime civil;
    civil.year = value.date.year();
    civil.month = value.date.month();
    civil.day = value.date.day();
    civil.hour = value.time.hour();
    civil.minute = value.time.minute();
    civil.second = value.time.second();
    civil.micros = value.time.msec() * 1000 + value.micros;
    return QString::fromStdString(clock::formatDateTimeText(civil));
}

} // namespace sshclock
