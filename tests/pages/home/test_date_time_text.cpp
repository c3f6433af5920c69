// The date-time text: the one form used by the clock, the selection, the command and the notice.
#include <gtest/gtest.h>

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

constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kDay = 86'400 * kS;
constexpr std::int64_t kYear = 31'556'952 * kS; // 365.2425 days
constexpr std::int64_t kMonth = kYear / 12;

TEST(HumanDurationText, PicksTheLargestUnitsAndCutsTheRest) {
    const struct {
        std::int64_t ns;
        int maxUnits;
        const char* expected;
    } cases[] = {
        // Under a minute: seconds to the millisecond, never "60.000".
        {0, 2, "0.000 秒"},
        {4'000'000, 2, "0.004 秒"},
        {59'999'000'000, 2, "59.999 秒"},
        {59'999'600'000, 2, "59 秒"},
        {60 * kS, 2, "1 分"},
        {312 * kS + 999'000'000, 2, "5 分 12 秒"},
        // Zeros are left out but still count as a unit: no seconds after "1 小时 0 分".
        {3600 * kS + 5 * kS, 2, "1 小时"},
        {3 * 3600 * kS + 2 * 60 * kS, 2, "3 小时 2 分"},
        {kDay - 1, 2, "23 小时 59 分"},
        {2 * kYear + 11 * kMonth + 3 * kDay + 7 * 3600 * kS, 2, "2 年 11 个月"},
        {2 * kYear + 11 * kMonth + 3 * kDay + 7 * 3600 * kS, 3, "2 年 11 个月 3 天"},
        {kYear - 1, 3, "11 个月 30 天 10 小时"},
        {189'216'000 * kS, 2, "5 年 11 个月"},
        // The sign is ignored, the most negative value included.
        {-(312 * kS), 2, "5 分 12 秒"},
        {INT64_MIN, 2, "292 年 3 个月"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sshclock::humanDurationText(c.ns, c.maxUnits).toStdString(), c.expected) << c.ns;
}

TEST(HumanOffsetText, SaysAheadOrBehind) {
    EXPECT_EQ(sshclock::humanOffsetText(-(312 * kS)).toStdString(), "慢 5 分 12 秒");
    EXPECT_EQ(sshclock::humanOffsetText(2 * kYear + 11 * kMonth).toStdString(), "快 2 年 11 个月");
    EXPECT_EQ(sshclock::humanOffsetText(-4'000'000).toStdString(), "慢 0.004 秒");
}

} // namespace
