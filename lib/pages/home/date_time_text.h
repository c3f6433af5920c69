#pragma once

// The one way the tool writes a local date-time: on screen, in the `date -s` command and in
// the success notice. "YYYY-MM-DD HH:MM:SS.mmm", plus three microsecond digits only when they
// are not zero; no time zone. The year has at least four digits (0042, 0999, 10000).

#include <cstdint>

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

// A length of time in human units, the largest unit that is not zero and at most the two
// below it: "2 年 11 个月 3 天", "5 分 12 秒", "0 秒" (a year is 365 days, a month 30; whole
// seconds, rounded down). The sign is ignored.
QString humanDurationText(std::int64_t ns);
// An offset (server − this computer) in those units with its direction: "快 2 年 11 个月 3 天",
// "慢 5 分 12 秒"; under a second "一致".
QString humanOffsetText(std::int64_t offsetNs);

} // namespace sshclock
