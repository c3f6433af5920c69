#include "date_time_text.h"

#include <chrono>

#include <QDateTime>
#include <QStringList>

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

QString humanDurationText(std::int64_t ns, int maxUnits) {
    // The magnitude as unsigned: the most negative value has no positive twin.
    const std::uint64_t total = ns < 0 ? std::uint64_t(-(ns + 1)) + 1 : std::uint64_t(ns);
    constexpr std::uint64_t kSecond = clock::kNsPerSecond;
    constexpr std::uint64_t kMinute = 60 * kSecond;
    constexpr std::uint64_t kHour = 60 * kMinute;
    constexpr std::uint64_t kDay = 24 * kHour;
    constexpr std::uint64_t kYear = 365 * kDay + 2425 * kDay / 10000; // 365.2425 days
    constexpr std::uint64_t kMonth = kYear / 12;
    // Seconds to the millisecond while that text stays under "60.000".
    if (total < kMinute - clock::kNsPerMs / 2)
        return QString::fromStdString(clock::secondsText(std::int64_t(total), 3)) +
               QStringLiteral(" 秒");
    struct Unit {
        std::uint64_t ns;
        const char16_t* name;
    };
    static constexpr Unit kUnits[] = {{kYear, u" 年"},   {kMonth, u" 个月"}, {kDay, u" 天"},
                                      {kHour, u" 小时"}, {kMinute, u" 分"},  {kSecond, u" 秒"}};
    QStringList parts;
    std::uint64_t rest = total;
    int used = 0; // units taken since the first one that is not zero
    for (const Unit& unit : kUnits) {
        const std::uint64_t count = rest / unit.ns;
        rest %= unit.ns;
        if (used == 0 && count == 0)
            continue;
        if (count != 0)
            parts << QString::number(count) + QString::fromUtf16(unit.name);
        if (++used >= maxUnits)
            break;
    }
    return parts.join(QLatin1Char(' '));
}

QString humanOffsetText(std::int64_t offsetNs, int maxUnits) {
    return (offsetNs > 0 ? QStringLiteral("快 ") : QStringLiteral("慢 ")) +
           humanDurationText(offsetNs, maxUnits);
}

} // namespace sshclock
