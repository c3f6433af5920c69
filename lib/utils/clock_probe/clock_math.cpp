/*
 * Turns clock readings into an offset between two clocks, and converts between instants, civil
 * date-times and display text. Output chunks become stamped lines in LineAssembler, and readings
 * built from such lines go to estimateOffset, which intersects their intervals and picks a point
 * inside. Civil conversions count days from March-based years, with floorDiv keeping instants
 * before 1970 on the right day. The text helpers share fixedText, which drops the sign, so callers
 * must state direction themselves. Apart from LineAssembler, which must be fed in arrival order
 * and then finished, the functions keep no state between calls.
 */
#include "clock_math.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sshclock::clock {

namespace {

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Indexes the table directly, so m must already be 1 to 12; parseDateTimeText tests the month
// before calling this.
int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Exactly `n` ASCII digits at `pos`; advances `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
    // On failure pos stays where it was. Callers ask for at most six digits, so value cannot
    // overflow an int.
    if (pos + n > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero: -1 / 1000 gives 0 with remainder -1, and this step
    // lowers it to -1.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// |ns| rounded to `decimals` places of `unit` ns, as "I.FFF".
std::string fixedText(std::int64_t ns, std::int64_t unit, int decimals) {
    // Adding 1 before negating lets INT64_MIN through, whose magnitude does not fit in a signed
    // 64-bit integer.
    std::uint64_t v = ns < 0 ? std::uint64_t(-(ns + 1)) + 1 : std::uint64_t(ns);
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    // v / unit with `decimals` places: round v * scale / unit half up.
    const std::uint64_t step = std::uint64_t(unit) / scale; // units of the last place, in ns
    // With 3 decimals of a second, step is 1,000,000, so 3,214,500,000 ns gives 3215 places,
    // "3.215". Step is 0 once a place is finer than a nanosecond; then v is scaled up exactly.
    const std::uint64_t places =
        step > 0 ? (v + step / 2) / step : v * (scale / std::uint64_t(unit));
    const std::uint64_t whole = places / scale, frac = places % scale;
    std::string out = std::to_string(whole);
    if (decimals > 0) {
        std::string f = std::to_string(frac);
        // The fraction needs its leading zeros back: 5 at three decimals must read "005".
        out += '.' + std::string(std::size_t(decimals) - f.size(), '0') + f;
    }
    return out;
}

} // namespace

std::optional<CivilDateTime> parseDateTimeText(std::string_view text) {
    std::size_t pos = 0;
    CivilDateTime v;
    auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, '-'))
        return std::nullopt;
    auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, '-'))
        return std::nullopt;
    auto d = digits(text, pos, 2);
    if (!d || !expect(text, pos, ' '))
        return std::nullopt;
    auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ':'))
        return std::nullopt;
    auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ':'))
        return std::nullopt;
    auto s = digits(text, pos, 2);
    if (!s)
        return std::nullopt;
    int micros = 0;
    if (pos < text.size()) {
        if (!expect(text, pos, '.'))
            return std::nullopt;
        const std::size_t n = text.size() - pos;
        if (n < 1 || n > 6)
            return std::nullopt;
        auto f = digits(text, pos, n);
        if (!f)
            return std::nullopt;
        micros = *f;
        // Scales a short fraction up to microseconds: ".5" is read as 5 and becomes 500000.
        for (std::size_t i = n; i < 6; ++i)
            micros *= 10;
    }
    if (pos != text.size())
        return std::nullopt;
    // The order matters: the month range is checked before daysInMonth uses it as an index.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > daysInMonth(*y, *mo) || *h > 23 || *mi > 59 ||
        *s > 59)
        return std::nullopt;
    v.year = *y;
    v.month = *mo;
    v.day = *d;
    v.hour = *h;
    v.minute = *mi;
    v.second = *s;
    v.micros = micros;
    return v;
}

std::string formatDateTimeText(const CivilDateTime& v) {
    char buf[64];
    const int year = v.year < 0 ? -v.year : v.year;
    std::snprintf(buf, sizeof buf, "%s%04d-%02d-%02d %02d:%02d:%02d.%03d", v.year < 0 ? "-" : "",
                  year, v.month, v.day, v.hour, v.minute, v.second, v.micros / 1000);
    std::string out = buf;
    if (v.micros % 1000 != 0) {
        std::snprintf(buf, sizeof buf, "%03d", v.micros % 1000);
        out += buf;
    }
    return out;
}

// Howard Hinnant's days-from-civil algorithm.
std::int64_t daysFromCivil(int year, int month, int day) {
    // Years start in March here, so a leap day falls at the end of its year and shifts no later
    // month. January and February therefore belong to the year before.
    const std::int64_t y = std::int64_t(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    // The fraction yields the days before month mp, counted from March: 0, 31, 61, 92 and so on.
    // 1970-01-01 has mp 10 and doy 306, and the function returns 0.
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDateTime civilFromNs(std::int64_t ns) {
    // Flooring at each level keeps the remainders non-negative: -1 ns becomes 1969-12-31
    // 23:59:59.999999.
    const std::int64_t us = floorDiv(ns, 1000);
    const std::int64_t secs = floorDiv(us, 1'000'000);
    const std::int64_t days = floorDiv(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. The last one keeps the final day
    // of an era, doe 146096, in year 399 rather than 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    CivilDateTime v;
    v.year = int(yoe + era * 400 + (m <= 2 ? 1 : 0));
    v.month = m;
    v.day = d;
    v.hour = int(sod / 3600);
    v.minute = int(sod % 3600 / 60);
    v.second = int(sod % 60);
    v.micros = int(us - secs * 1'000'000);
    return v;
}

std::int64_t nsFromCivil(const CivilDateTime& v) {
    const std::int64_t secs =
        daysFromCivil(v.year, v.month, v.day) * 86400 + v.hour * 3600 + v.minute * 60 + v.second;
    return secs * kNsPerSecond + std::int64_t(v.micros) * 1000;
}

void LineAssembler::feed(std::string_view data, std::int64_t arrivalNs) {
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t nl = data.find('\n', start);
        if (nl == std::string_view::npos) {
            _partial.append(data.substr(start));
            _partialStamp = arrivalNs;
            return;
        }
        _partial.append(data.substr(start, nl - start));
        // Checked on the joined text, so a "\r" ending one chunk is still removed when its "\n"
        // opens the next.
        if (!_partial.empty() && _partial.back() == '\r')
            _partial.pop_back();
        _lines.push_back({std::move(_partial), arrivalNs});
        // A moved-from string has unspecified contents, so it is cleared before the next line is
        // appended.
        _partial.clear();
        start = nl + 1;
    }
}

void LineAssembler::finish() {
    if (_partial.empty())
        return;
    if (_partial.back() == '\r')
        _partial.pop_back();
    _lines.push_back({std::move(_partial), _partialStamp});
    _partial.clear();
}

// Uses arrivals only, not send times. With seconds-only differences of 0.2 s and 0.7 s, the range
// is 0.7 to 1.2 s and the result 0.95 s.
std::optional<std::int64_t> estimateOffsetNs(const std::vector<Reading>& readings,
                                             bool secondsOnly) {
    if (readings.empty())
        return std::nullopt;
    std::int64_t low = INT64_MIN;
    std::int64_t high = INT64_MAX;
    for (const Reading& r : readings) {
        const std::int64_t d = r.serverNs - r.arrivalNs;
        low = std::max(low, d);
        if (secondsOnly)
            high = std::min(high, d + kNsPerSecond);
    }
    if (!secondsOnly)
        return low;
    // Readings taken close together can still disagree by the way back; keep a sane interval.
    if (high < low)
        high = low;
    return low + (high - low) / 2;
}

std::optional<OffsetEstimate> estimateOffset(const std::vector<Reading>& readings, bool secondsOnly,
                                             std::int64_t leastRoundTripNs) {
    if (readings.empty())
        return std::nullopt;
    // A reading to the second stands for a clock anywhere in [r, r + 1 s).
    const std::int64_t grain = secondsOnly ? kNsPerSecond : 0;
    OffsetEstimate e;
    // The field's default of 0 would hide a negative lower edge, so the maximum starts from the
    // smallest value.
    e.lowNs = INT64_MIN;
    for (const Reading& r : readings) {
        e.lowNs = std::max(e.lowNs, r.serverNs - r.arrivalNs);
        if (r.sentNs != INT64_MIN)
            e.highNs = std::min(e.highNs, r.serverNs + grain - r.sentNs);
    }
    e.readings = int(readings.size());
    if (e.highNs == INT64_MAX) {
        // No send times: the lower edge (with the way back's share), and no bound.
        e.offsetNs = secondsOnly ? e.lowNs : withReturnLeg(e.lowNs, leastRoundTripNs);
        return e;
    }
    // offsetOf in the probe turns this empty result into an error about contradictory readings.
    // Equal edges still pass, with width 0.
    if (e.highNs < e.lowNs)
        return std::nullopt;
    const std::int64_t width = e.highNs - e.lowNs;
    if (secondsOnly) {
        e.offsetNs = e.lowNs + width / 2;
    } else {
        // The server's start-up: the least gap between two readings of one line, which holds
        // the first date's exit and the second's start (a little more than the start alone).
        std::int64_t startUp = INT64_MAX;
        // Compares neighbours only, so a line's two readings must be adjacent. Untagged readings
        // and pairs that run backwards are ignored.
        for (std::size_t i = 1; i < readings.size(); ++i) {
            const Reading& a = readings[i - 1];
            const Reading& b = readings[i];
            if (a.line != 0 && a.line == b.line && b.serverNs >= a.serverNs)
                startUp = std::min(startUp, b.serverNs - a.serverNs);
        }
        e.startUpNs = startUp == INT64_MAX ? 0 : std::min(startUp, width);
        // For edges 0 and 10 ms and a start-up of 4 ms this gives 3 ms. A 5 ms round trip leaves
        // it, as 6 is not above 7.5; a 3 ms one replaces it with 1.5 ms.
        std::int64_t offset = e.lowNs + (width - e.startUpNs) / 2;
        if (leastRoundTripNs > 0) {
            // Where the start-up fills the whole interval (loopback, a LAN) the intervals say
            // no more than the lower edge does: the edge with half the network's round trip
            // stands. Where what is left is clearly wider than a network round trip (half as
            // much again), the upper edge is loose (every line waited behind the one before it
            // on a slow server): the lower edge's estimate is then the better one.
            if (e.startUpNs == width || width - e.startUpNs > leastRoundTripNs * 3 / 2)
                offset = e.lowNs + leastRoundTripNs / 2;
        }
        // Half a round trip can overshoot a narrow interval; the cap keeps both distances below
        // non-negative.
        e.offsetNs = std::min(offset, e.highNs);
    }
    e.boundNs = std::max(e.offsetNs - e.lowNs, e.highNs - e.offsetNs);
    return e;
}

std::int64_t withReturnLeg(std::int64_t offsetNs, std::int64_t leastRoundTripNs) {
    return leastRoundTripNs > 0 ? offsetNs + leastRoundTripNs / 2 : offsetNs;
}

std::string signedSecondsText(std::int64_t ns) {
    const std::uint64_t v = ns < 0 ? std::uint64_t(-(ns + 1)) + 1 : std::uint64_t(ns);
    char buf[48];
    // The sign comes from ns because the whole part may be zero: -1 ns prints "-0.000000001".
    std::snprintf(buf, sizeof buf, "%c%llu.%09llu", ns < 0 ? '-' : '+',
                  static_cast<unsigned long long>(v / kNsPerSecond),
                  static_cast<unsigned long long>(v % kNsPerSecond));
    return buf;
}

std::string secondsText(std::int64_t ns, int decimals) {
    return fixedText(ns, kNsPerSecond, decimals);
}

std::string millisText(std::int64_t ns, int decimals) {
    return fixedText(ns, kNsPerMs, decimals);
}

std::string boundMillisText(std::int64_t boundNs, int decimals) {
    std::int64_t step = kNsPerMs;
    for (int i = 0; i < decimals; ++i)
        step /= 10;
    // Rounds up to whole steps: 350,000 ns at one decimal is 4 steps of 100,000, "0.4". Being an
    // exact multiple, it is not changed by fixedText's own rounding. More than six decimals would
    // make step 0.
    const std::int64_t steps =
        std::max<std::int64_t>(1, (std::max<std::int64_t>(boundNs, 0) + step - 1) / step);
    return fixedText(steps * step, kNsPerMs, decimals);
}

std::string zoneText(int offsetSeconds) {
    const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char buf[16];
    // Hours and minutes come from the magnitude, so -12600 gives "-0330"; leftover seconds are
    // dropped.
    std::snprintf(buf, sizeof buf, "%c%02d%02d", offsetSeconds < 0 ? '-' : '+', a / 3600,
                  a % 3600 / 60);
    return buf;
}

} // namespace sshclock::clock
