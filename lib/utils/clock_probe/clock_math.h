#pragma once

// The clock probe's Qt-free core: the offset arithmetic and the date-time text form (the
// commands and the reading of their output are in remote_script.h). No sockets, no clocks: every
// instant comes in as an argument, so tests drive it from memory.
//
// Times are integer nanoseconds since the Unix epoch (UTC). "Local" means this computer's
// realtime clock; "server" what the server's `date +%s%N` printed. The offset is
// θ = server − local.
//
// How the offset is measured: the server prints its clock several times (`date +sshclock=%s.%N`,
// one process each, so each reading leaves in its own message) and each line is stamped with the
// local time at which it arrived. A reading r taken at local instant t arrives at a = t + d,
// d ≥ 0 being the way back (pipe, sshd, TCP, our read). So r − a = θ − d ≤ θ, and the reading
// with the greatest r − a is the one that waited least: θ ≈ max(r − a), too small by the least
// d seen (a fraction of a millisecond on a quiet link).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshclock::clock {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// How many readings the probe takes, and how many the read-back after a set takes.
constexpr int kProbeReadings = 5;
constexpr int kReadBackReadings = 3;

// A civil date-time without zone, to the microsecond.
struct CivilDateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int micros = 0; // 0..999999

    bool operator==(const CivilDateTime&) const = default;
};

// "YYYY-MM-DD HH:MM:SS" with an optional "." and 1 to 6 fraction digits, nothing else (no
// spaces around it, no zone, no quotes); the date and time must exist (2023-02-29, 24:00:00 and
// :60 do not). The year has exactly four digits.
std::optional<CivilDateTime> parseDateTimeText(std::string_view text);
// The date-time text form: "YYYY-MM-DD HH:MM:SS.mmm", plus three microsecond digits when they
// are not zero. The year has at least four digits ("-" in front when negative).
std::string formatDateTimeText(const CivilDateTime& value);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(int year, int month, int day);
CivilDateTime civilFromNs(std::int64_t ns); // the UTC reading of an instant (floored to µs)
std::int64_t nsFromCivil(const CivilDateTime& value); // read as UTC

// One line of output and the local time its last byte arrived.
struct StampedLine {
    std::string text; // without the line end (and a trailing "\r")
    std::int64_t arrivalNs = 0;
};

// Cuts output into lines as it arrives; a line gets the arrival time of the data that ended it.
class LineAssembler {
public:
    void feed(std::string_view data, std::int64_t arrivalNs);
    // A last line without a line end, stamped with its last data's arrival.
    void finish();
    const std::vector<StampedLine>& lines() const { return _lines; }

private:
    std::vector<StampedLine> _lines;
    std::string _partial;
    std::int64_t _partialStamp = 0;
};

struct Reading {
    std::int64_t serverNs = 0;  // what the server printed (floored to the second when
                                // secondsOnly)
    std::int64_t arrivalNs = 0; // local arrival
};

// θ from readings (see the top of this file); none without readings. With seconds-only
// readings the server's clock is somewhere in [r, r + 1 s) at each reading: the estimate is the
// middle of what all readings allow.
std::optional<std::int64_t> estimateOffsetNs(const std::vector<Reading>& readings,
                                             bool secondsOnly);

// The way back of the best reading is at least the network's share of it: half the least
// keep-alive round trip on the same connection (sshd to us, one way). Adding that keeps the
// estimate on the safe side of θ (the pipe from date to sshd is not in it) and takes most of
// the loopback bias away. No round trip (< 0): the estimate as it is.
std::int64_t withReturnLeg(std::int64_t offsetNs, std::int64_t leastRoundTripNs);

// "-300.123456789": seconds with nine decimals and a sign.
std::string signedSecondsText(std::int64_t ns);
// "3.214" (absolute value, `decimals` places, rounded half away from zero).
std::string secondsText(std::int64_t ns, int decimals);
// "0.4" (absolute value in milliseconds, `decimals` places).
std::string millisText(std::int64_t ns, int decimals);
// "+0800" from seconds east of UTC.
std::string zoneText(int offsetSeconds);

} // namespace sshclock::clock
