/*
 * Turns the numbers of a clock reading into the Chinese strings the home screen shows. textsFor
 * builds the card's strings and leaves the offset wording to offsetWords; serverTimeAt and
 * residualNotice work on their own. Offsets are nanoseconds, positive when the server is ahead,
 * and a negative bound or round trip counts as unknown and is left out of the text.
 */
#include "server_card.h"

#include <QStringList>

#include "date_time_text.h"

namespace sshclock::server_card {

namespace {

constexpr std::int64_t kInStepNs = clock::kNsPerMs; // "一致 (±1 毫秒)"

} // namespace

QString offsetWords(std::int64_t offsetNs, bool secondsOnly, std::int64_t boundNs) {
    if (secondsOnly) {
        // Both ends are exclusive: 499 ms counts as in step, exactly 500 ms is spelled out below.
        // The bound plays no part for whole-second readings.
        if (offsetNs > -clock::kNsPerSecond / 2 && offsetNs < clock::kNsPerSecond / 2)
            return QStringLiteral("一致 (±1 秒)");
    } else if (offsetNs >= -kInStepNs && offsetNs <= kInStepNs && boundNs <= kInStepNs) {
        // "In step to the millisecond" only where the measurement can tell (its bound).
        return QStringLiteral("一致 (±1 毫秒)");
    }
    // Also reached by a tiny offset with a wide bound: 0.4 ms known only to ±3 ms is spelled out.
    return QStringLiteral("服务器比本机") + humanOffsetText(offsetNs);
}

QString residualNotice(std::int64_t residualNs, bool secondsOnly, std::int64_t boundNs) {
    QString text = QStringLiteral("服务器时间已与本机一致，偏差 ") +
                   QString::fromStdString(clock::millisText(residualNs, 1)) +
                   QStringLiteral(" 毫秒");
    if (boundNs >= 0)
        text += QStringLiteral(" (±") + QString::fromStdString(clock::boundMillisText(boundNs)) +
                QStringLiteral(" 毫秒)");
    if (secondsOnly)
        text += QStringLiteral(" (服务器的 date 只能读到整秒)");
    return text;
}

QString serverTimeAt(const ClockReading& reading, std::int64_t nowNs) {
    // With nowNs at 12:00:00 UTC, an offset of +2 s and a zone of +28800 s, this gives 20:00:02.
    const clock::CivilDateTime civil = clock::civilFromNs(
        nowNs + reading.offsetNs + std::int64_t(reading.zoneOffsetSeconds) * clock::kNsPerSecond);
    QString text = QString::fromStdString(clock::formatDateTimeText(civil));
    // Its zone unknown, the wall clock is shown in UTC and says so.
    if (reading.zone.isEmpty())
        text += QStringLiteral(" UTC");
    return text;
}

CardTexts textsFor(const ClockReading& r) {
    CardTexts out;
    // An unknown NTP state leaves the warning empty, just as a known "off" does.
    out.ntpWarning = r.ntp && *r.ntp
                         ? QStringLiteral("服务器已启用自动对时 (NTP)，设置的时间可能被覆盖")
                         : QString();
    out.offset = offsetWords(r.offsetNs, r.secondsOnly, r.offsetBoundNs);
    QStringList details;
    if (r.roundTripNs >= 0)
        details << QStringLiteral("往返 ") +
                       QString::fromStdString(clock::millisText(r.roundTripNs, 1)) +
                       QStringLiteral(" 毫秒");
    // How far the reading itself may be off, from causality alone.
    if (r.offsetBoundNs >= 0)
        details << QStringLiteral("偏差 ±") +
                       QString::fromStdString(clock::boundMillisText(r.offsetBoundNs)) +
                       QStringLiteral(" 毫秒");
    // A zone the server's date did not print as +HHMM is unknown, never "+0000".
    const QString zone = r.zone.isEmpty() ? QStringLiteral("未知") : r.zone;
    details << QStringLiteral("时区 ") + zone;
    // The moment of reading is shown in this computer's zone, unlike serverTimeAt.
    const clock::CivilDateTime readAt = clock::civilFromNs(
        r.readAtNs + std::int64_t(localZoneOffsetSeconds()) * clock::kNsPerSecond);
    // Skips the ten-character date and the space, keeping HH:MM:SS.
    details << QStringLiteral("读取于 ") +
                   QString::fromStdString(clock::formatDateTimeText(readAt)).mid(11, 8);
    if (r.secondsOnly)
        details << QStringLiteral("服务器的 date 只能读到整秒");
    out.detail = details.join(QStringLiteral(" · "));
    const int local = localZoneOffsetSeconds();
    // Compares offsets, not names, and an unknown zone gives no hint because its offset means
    // nothing.
    if (!r.zone.isEmpty() && local != r.zoneOffsetSeconds)
        out.zoneHint = QStringLiteral("服务器时区 (") + zone + QStringLiteral(") 与本机 (") +
                       QString::fromStdString(clock::zoneText(local)) +
                       QStringLiteral(") 不同：“同步时间到服务器”按服务器时区设置所选时间");
    return out;
}

} // namespace sshclock::server_card
