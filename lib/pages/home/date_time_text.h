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

// A length of time in the largest units that fit, at most `maxUnits` of them from the largest
// one that is not zero, zeros left out, the rest cut off (never rounded up): "5 分 12 秒",
// "2 年 11 个月", "2 年 11 个月 3 天" (maxUnits 3), "1 小时". A year is the Gregorian mean
// (365.2425 days) and a month a twelfth of it, so that months never reach 12. Under a minute
// it is seconds to the millisecond ("12.345 秒"). The sign is ignored.
QString humanDurationText(std::int64_t ns, int maxUnits = 2);

// How far a clock is off, in those units: "快 5 分 12 秒" when it is ahead (ns > 0), "慢 2 年
// 11 个月" when behind, "慢 0.004 秒" under a minute.
QString humanOffsetText(std::int64_t offsetNs, int maxUnits = 2);

} // namespace sshclock
