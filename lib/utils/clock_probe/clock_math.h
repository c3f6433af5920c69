#pragma once

// The clock probe's Qt-free core: the offset arithmetic and the date-time text form (the
// commands and the reading of their output are in remote_script.h). No sockets, no clocks: every
// instant comes in as an argument, so tests drive it from memory.
//
// Times are integer nanoseconds since the Unix epoch (UTC). "Local" means this computer's
// realtime clock; "server" what the server's `date +sshclock=%s.%N` printed. The offset is
// θ = server − local.
//
// How the offset is measured: the command answers each line we send ("r3") with two tagged
// readings of the server's clock ("sshclock=1700000000.123456789 r3", two `date` processes one
// after the other; remote_script.h writes the loop and reads its lines). A reading r of a line sent
// at local time s and read here at local time a was taken at some local instant t with s < t < a,
// so causality alone bounds the offset θ to [r − a, r − s]. Every reading's interval holds θ, so
// their intersection does; its width is about the least round trip seen (the least-delay samples
// set both edges) plus the server's start-up of `date` (fork and exec before it reads the clock),
// which is all on the way out. The estimate takes the middle of the intersection less half that
// start-up (the gap between a line's two readings measures it on the server's own clock, free of
// network noise; it also holds the first date's exit, so the estimate leans to the lower edge by
// half of that). Where the start-up fills the whole interval (loopback, a LAN) the lower edge plus
// half the least keep-alive round trip stands instead: the best reading's way back holds the
// network's share of a round trip on a symmetric path, which keeps loopback at a tenth of a
// millisecond. That edge estimate also stands where the interval is wider than the start-up plus
// one and a half network round trips: its upper edge is loose (lines that queued on a slow server).
// The bound is the distance from the estimate to the farther edge: the true offset provably
// lies within it, whatever the path's asymmetry (which no two-way measurement can see).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshclock::clock {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// How many lines the probe sends (each answered by two readings), and how many the read-back
// after a set sends. Each costs one round trip.
constexpr int kProbeReadings = 5;
constexpr int kReadBackReadings = 4;
// From this exec round trip up, the probe sends kPacedLines lines a quarter of a round trip
// apart instead (the network, not the server, is then what the samples must beat). The error
// there is half the difference of the least delay seen each way, so it shrinks with the number
// of lines; lines closer together than a link's jitter only share their delays on a link that
// keeps packets in order. 20 lines cost five round trips (at 80 ms each way a `show` takes
// about 2.8 s).
constexpr std::int64_t kPacedRoundTripNs = 5 * kNsPerMs;
constexpr int kPacedLines = 20;
// From this round trip up the paced lines go alone (no keep-alive beside each, our ACKs
// delayed): the link, not the server, is then what is slow. Below it a fleet's busy loopback
// server can look like a slow link, and the keep-alives beside the lines are what show it is
// not (bench/fleet_bench.py: 1.3-5.6 ms off without them at 60 servers, 0.1 ms with).
constexpr std::int64_t kPacedAloneRoundTripNs = 25 * kNsPerMs;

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
    int line = 0;               // the line it answers ("r3" -> 3); 0: untagged
    // Local time before the line (or the command) that asked for it went out: the reading
    // cannot have been taken earlier. INT64_MIN: unknown (then it gives no upper edge).
    std::int64_t sentNs = INT64_MIN;
};

// θ from readings (see the top of this file); none without readings. With seconds-only
// readings the server's clock is somewhere in [r, r + 1 s) at each reading: the estimate is the
// middle of what all readings allow.
std::optional<std::int64_t> estimateOffsetNs(const std::vector<Reading>& readings,
                                             bool secondsOnly);

// The offset with its causal bound (see the top of this file).
struct OffsetEstimate {
    std::int64_t offsetNs = 0;
    // The true offset lies in [offsetNs − boundNs, offsetNs + boundNs]; −1 when no reading had a
    // send time (no upper edge: the estimate is then the lower edge's, with no bound).
    std::int64_t boundNs = -1;
    std::int64_t lowNs = 0;          // the intersection's edges
    std::int64_t highNs = INT64_MAX; // INT64_MAX: no upper edge
    std::int64_t startUpNs = 0;      // the server's start-up taken off the way out
    int readings = 0;
};

// None without readings, and none when the intervals do not meet (a clock stepped while it was
// read: no honest estimate). leastRoundTripNs: the least keep-alive round trip, < 0 unknown.
std::optional<OffsetEstimate> estimateOffset(const std::vector<Reading>& readings, bool secondsOnly,
                                             std::int64_t leastRoundTripNs);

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
// A bound as shown: milliseconds with `decimals` places (at most 6), rounded up so that it
// never claims more than causality gives ("0.4"; never less than one step, "0.1").
std::string boundMillisText(std::int64_t boundNs, int decimals = 1);
// "+0800" from seconds east of UTC.
std::string zoneText(int offsetSeconds);

} // namespace sshclock::clock
