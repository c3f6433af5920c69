// The date-time text: the one form used by the clock, the selection, the command and the notice.
#include <gtest/gtest.h>

#include <limits>

#include <QDateTime>

#include "date_time_text.h"

using sshclock::dateTimeText;
using sshclock::LocalDateTime;

namespace {

struct TextCase {
    int year, month, day, hour, minute, second, msec, micros;
    const char* expected;
};

TEST(DateTimeText, WritesEveryPieceWithFixedWidths) {
    const TextCase cases[] = {
        {2024, 3, 5, 8, 30, 0, 0, 0, "2024-03-05 08:30:00.000"},
        {2024, 3, 5, 8, 30, 5, 250, 731, "2024-03-05 08:30:05.250731"},
        {2024, 3, 5, 8, 30, 5, 120, 0, "2024-03-05 08:30:05.120"},
        // Microseconds keep their leading zeros; milliseconds zero with micros set.
        {2024, 3, 5, 8, 30, 5, 0, 7, "2024-03-05 08:30:05.000007"},
        {2024, 12, 31, 23, 59, 59, 999, 999, "2024-12-31 23:59:59.999999"},
        {2020, 1, 1, 0, 0, 0, 1, 0, "2020-01-01 00:00:00.001"},
        // Years are zero-padded to four digits and never cut.
        {999, 7, 4, 1, 2, 3, 4, 0, "0999-07-04 01:02:03.004"},
        {42, 1, 9, 0, 0, 0, 0, 0, "0042-01-09 00:00:00.000"},
        {10000, 1, 1, 0, 0, 0, 0, 5, "10000-01-01 00:00:00.000005"},
    };
    for (const auto& c : cases) {
        const LocalDateTime value{QDate(c.year, c.month, c.day),
                                  QTime(c.hour, c.minute, c.second, c.msec), c.micros};
        EXPECT_EQ(dateTimeText(value).toStdString(), c.expected);
    }
}

TEST(DateTimeText, LocalClockHasTheTextLengthsAndMatchesQtToTheMillisecond) {
    const QDateTime before = QDateTime::currentDateTime();
    const LocalDateTime now = sshclock::localNow();
    const QDateTime after = QDateTime::currentDateTime();

    ASSERT_GE(now.micros, 0);
    ASSERT_LE(now.micros, 999);
    const QString text = dateTimeText(now);
    EXPECT_EQ(text.size(), now.micros == 0 ? 23 : 26) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1Char('T')));

    const QDateTime asQt(now.date, now.time, Qt::LocalTime);
    EXPECT_LE(before, asQt);
    EXPECT_LE(asQt, after);
}

TEST(DateTimeText, LocalClockHasMicrosecondResolution) {
    // Over many readings some must land off a whole millisecond; a clock that only had
    // milliseconds would always give zero.
    bool sawMicros = false;
    for (int i = 0; i < 1000 && !sawMicros; ++i)
        sawMicros = sshclock::localNow().micros != 0;
    EXPECT_TRUE(sawMicros);
}

} // namespace

namespace {

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kDay = 86400 * kSec;

TEST(HumanText, LargestUnitAndTheTwoBelowIt) {
    const struct {
        std::int64_t ns;
        const char* duration;
        const char* offset;
    } cases[] = {
        {0, "0 秒", "一致"},
        {999'999'999, "0 秒", "一致"},
        {-999'999'999, "0 秒", "一致"},
        {kSec, "1 秒", "快 1 秒"},
        {-(5 * 60 + 12) * kSec, "5 分 12 秒", "慢 5 分 12 秒"},
        // Two years, eleven months, three days: hours and below are past the third unit.
        {(2 * 365 + 11 * 30 + 3) * kDay + 7 * 3600 * kSec, "2 年 11 个月 3 天",
         "快 2 年 11 个月 3 天"},
        // A zero unit inside the three is left out, not replaced by the fourth.
        {kDay + 5 * kSec, "1 天", "快 1 天"},
        {3600 * kSec + 59 * kSec, "1 小时 59 秒", "快 1 小时 59 秒"},
        {std::numeric_limits<std::int64_t>::min(), "292 年 5 个月 21 天", "慢 292 年 5 个月 21 天"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(sshclock::humanDurationText(c.ns).toStdString(), c.duration);
        EXPECT_EQ(sshclock::humanOffsetText(c.ns).toStdString(), c.offset);
    }
}

} // namespace
