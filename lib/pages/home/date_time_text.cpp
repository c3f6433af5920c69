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

QString humanDurationText(std::int64_t ns) {
    struct Unit {
        std::int64_t seconds;
        const char16_t* name;
    };
    static constexpr Unit kUnits[] = {{365 * 86400, u"年"}, {30 * 86400, u"个月"}, {86400, u"天"},
                                      {3600, u"小时"},      {60, u"分"},           {1, u"秒"}};
    // |ns| without overflow for the most negative value.
    const std::uint64_t magnitude = ns < 0 ? std::uint64_t(-(ns + 1)) + 1 : std::uint64_t(ns);
    std::uint64_t left = magnitude / 1'000'000'000u;
    QStringList parts;
    int first = -1;
    for (int i = 0; i < int(std::size(kUnits)); ++i) {
        const std::uint64_t count = left / std::uint64_t(kUnits[i].seconds);
        left %= std::uint64_t(kUnits[i].seconds);
        if (first < 0 && count == 0)
            continue;
        if (first < 0)
            first = i;
        if (i > first + 2)
            break;
        if (count != 0)
            parts << QString::number(count) + QLatin1Char(' ') + QString::fromUtf16(kUnits[i].name);
    }
    return parts.isEmpty() ? QStringLiteral("0 秒") : parts.join(QLatin1Char(' '));
}

QString humanOffsetText(std::int64_t offsetNs) {
    if (offsetNs > -1'000'000'000 && offsetNs < 1'000'000'000)
        return QStringLiteral("一致");
    return (offsetNs > 0 ? QStringLiteral("快 ") : QStringLiteral("慢 ")) +
           humanDurationText(offsetNs);
}

} // namespace sshclock
