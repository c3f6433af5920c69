#pragma once

// The server clock card's texts for one reading: the offset in words, the detail line, the
// zone and NTP hints, and the server's wall clock at a given local instant. Also the notice
// after a set to this computer's clock. No state: the home screen's rows and its card both
// draw from these.

#include <cstdint>

#include <QString>

#include "clock_probe.h"

namespace sshclock::server_card {

struct CardTexts {
    QString offset; // "服务器比本机快 1.234 秒", "一致 (±1 毫秒)"
    QString detail; // "往返 … 毫秒 · 偏差 ±… 毫秒 · 时区 … · 读取于 HH:MM:SS"
    QString zoneHint;   // set only when the server's zone differs from this computer's
    QString ntpWarning; // set only when the server's automatic time sync is on
};

CardTexts textsFor(const ClockReading& reading);

// The offset in words; within ±1 ms (±0.5 s for a server that reads whole seconds) "一致",
// to the millisecond only where the measurement's own bound (boundNs; −1 unknown) can tell.
QString offsetWords(std::int64_t offsetNs, bool secondsOnly, std::int64_t boundNs = -1);
// "服务器时间已与本机一致，偏差 X 毫秒" with the read-back's bound " (±Y 毫秒)" when known (and
// why only whole seconds, when so).
QString residualNotice(std::int64_t residualNs, bool secondsOnly, std::int64_t boundNs = -1);
// The server's wall clock, in its own zone, as its `date` would show it, at local time `nowNs`.
QString serverTimeAt(const ClockReading& reading, std::int64_t nowNs);

} // namespace sshclock::server_card
