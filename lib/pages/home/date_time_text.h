#pragma once

// The one way the tool writes a local date-time: on screen, in the `date -s` command and in
// the success notice. "YYYY-MM-DD HH:MM:SS.mmm", plus three microsecond digits only when they
// are not zero; no time zone. The year has at least four digits (0042, 0999, 10000).

#include <QDate>
#include <QString>
#include <QTime>

namespace sshclock {

// A local wall-clock reading with microsecond resolution (QDateTime stops at milliseconds).
struct LocalDateTime {
    QDate date;
    QTime time;     // to the millisecond
    int micros = 0; // microseconds within the millisecond, 0..999

    bool operator==(const LocalDateTime&) const = default;
};

// The local clock, read to the microsecond.
LocalDateTime localNow();

QString dateTimeText(const LocalDateTime& value);

} // namespace sshclock
