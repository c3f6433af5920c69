#include "date_time_text.h"

#include <chrono>

#include <QDateTime>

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
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const int year = value.date.year();
    QString text = year < 0 ? QStringLiteral("-%1").arg(-year, 4, 10, QLatin1Char('0'))
                            : QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
    text += QLatin1Char('-') + two(value.date.month()) + QLatin1Char('-') + two(value.date.day()) +
            QLatin1Char(' ') + two(value.time.hour()) + QLatin1Char(':') +
            two(value.time.minute()) + QLatin1Char(':') + two(value.time.second()) +
            QLatin1Char('.') + QStringLiteral("%1").arg(value.time.msec(), 3, 10, QLatin1Char('0'));
    if (value.micros != 0)
        text += QStringLiteral("%1").arg(value.micros, 3, 10, QLatin1Char('0'));
    return text;
}

} // namespace sshclock
