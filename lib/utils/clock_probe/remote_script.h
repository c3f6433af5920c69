#pragma once

// The one place where the clock's commands are written and their output is read.
//
// sshd hands a command to the login user's own shell, and that shell may be bash, dash, fish,
// tcsh or zsh, with dotfiles that print banners or numbers. So every command is sent as
//
//     exec /bin/sh -c 'exec 2>&1; SCRIPT'
//
// where SCRIPT is one line without ', \, ! or a line end: such a text reads the same in sh,
// bash, zsh, fish and tcsh, and the script itself then always runs in a POSIX shell, with its
// stderr in its stdout, so that every line arrives whole and in the order it was written.
//
// Everything the script prints that the client reads is a tagged line; every other line (a
// banner, a number from .bashrc, sudo's or date's messages) is only ever shown in an error.
//
//   sshclock=S.NNNNNNNNN      a clock reading: `date +sshclock=%s.%N`. A date without %N
//                             prints "sshclock=S.%N" (glibc's strftime keeps the conversion)
//                             or "sshclock=S." (musl stops at it): read to the second.
//   sshclock=S.NNNNNNNNN rN   a reading of the reading loop, answering request line "rN"
//   sshclock-ready            a set's script is done with its privileged steps: its reading
//                             loop reads request lines from here on
//   sshclock-set=S.NNNNNNNNN  what the set's own date printed: the instant it set, as the
//                             server's date understood the text (its zone, its rules)
//   sshclock-zone=+HHMM       `date +%z`; anything else is an unknown zone
//   sshclock-ntp=yes|no       timedatectl's NTP answer; anything else is unknown
//   sshclock-hwclock-begin, sshclock-hwclock-end=N    around the hardware-clock step
//   sshclock-end=N            the last line: the script ran to its end, with status N
//
// Exit status 0 without the end line means the command did not run as written.
//
// A login other than root runs each privileged step through sudo -S. When a password is
// given, every sudo step reads its own copy of it: the script takes one line of its standard
// input into a shell variable (`read` is a shell builtin) and pipes it to that step's sudo
// with the printf builtin, so no password is ever an argument of a process. sudo then reads
// exactly one password per step, also where it remembers none (timestamp_timeout=0).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock_math.h"

namespace sshclock::clock {

// A command ready to send, and how many copies of the password line its standard input must
// carry (one per sudo step; 0 for root or without a password).
struct RemoteScript {
    std::string command;
    int passwordLines = 0;
};

// How the privileged steps run.
struct Privilege {
    bool sudo = false;     // the login is not root
    bool password = false; // a password goes on standard input, one line per sudo step
};

// "exec /bin/sh -c 'exec 2>&1; SCRIPT'". Throws std::invalid_argument for a script holding ', \, !
// or a line end (this code writes every script; such a script is a bug here, never sent).
std::string shellWrapped(std::string_view script);

// A clock reading step: "date +sshclock=%s.%N".
std::string clockReadingStep();

// The reading loop: answers each line "rN" (N = 1..99) of the standard input with two readings
// tagged " rN" (two dates one after the other: their gap is the server's start-up of date)
// until the input ends, then gives one untagged reading, so that even an input ended at once
// gives one. A line "pN" gets the same two readings, tagged " rN" too, written in one piece
// once the second is taken (a slow link then carries one packet back per line, not two). Any
// other line gets no answer (a password line that no step took is never printed).
std::string readingLoop();
// The line that asks for reading `n` ("r3\n"; "p3\n" with `together`).
std::string readRequestLine(int n, bool together = false);

// The probe: the reading loop (the client sends kProbeReadings request lines,
// or kPacedLines on a slow link).
RemoteScript probeScript();

// Set to now, relative to the server's own clock when its date runs: `date -s "-300.1
// seconds"` moves it by −θ whatever delays come first. A seconds-only date takes no relative
// form and no fraction: the script waits for the server's own clock to start a second, then
// for the part of a second that puts this computer's clock (server − θ) on a whole second,
// and sets that second with `date -u -s @SECONDS`, computed on the server at that moment.
// Both read back afterwards: the hardware-clock step (when asked) comes first, so that every
// password line is taken before the ready line, then the reading loop.
RemoteScript setNowScript(std::int64_t offsetNs, bool secondsOnly, Privilege privilege,
                          bool hwclock);

// `date -s "TEXT"` with the text in the date-time text form (whole seconds for a seconds-only
// date: see setTextFor), then the read-back.
RemoteScript setTextScript(const CivilDateTime& value, bool secondsOnly, Privilege privilege,
                           bool hwclock);
// The text the set sends: formatDateTimeText, or "YYYY-MM-DD HH:MM:SS" (the fraction
// dropped) for a date that reads and sets whole seconds only.
std::string setTextFor(const CivilDateTime& value, bool secondsOnly);

// The home screen's picked-time sync: its own `date -s "TEXT"` line. Alone it stays as it is
// (root) or gets sudo's prefix, `sudo -S -p '' date -s "TEXT"` (both read the same in every
// shell); with the hardware clock it becomes a script of its own, the hardware-clock step
// after the set.
RemoteScript homeSetCommand(std::string_view dateCommand, Privilege privilege, bool hwclock);

// --- Reading the output.

struct TaggedLine {
    enum class Kind {
        Other,        // not ours
        Reading,      // sshclock= (line: the request line it answers, 0 untagged)
        Ready,        // sshclock-ready
        SetInstant,   // sshclock-set=
        Zone,         // sshclock-zone= (zone empty: unreadable)
        Ntp,          // sshclock-ntp= (ntp empty: unknown)
        HwclockBegin, // sshclock-hwclock-begin
        HwclockEnd,   // sshclock-hwclock-end=N (status empty: unreadable)
        End,          // sshclock-end=N (status empty: unreadable)
    };
    Kind kind = Kind::Other;
    std::int64_t ns = 0;      // Reading, SetInstant: ns since the epoch (floored to the second
                              // when secondsOnly)
    bool secondsOnly = false; // Reading, SetInstant
    int line = 0;             // Reading: "rN" -> N
    std::optional<std::string> zone; // Zone: "+0800"
    int zoneOffsetSeconds = 0;       // Zone
    std::optional<bool> ntp;         // Ntp
    std::optional<int> status;       // HwclockEnd, End
};

// What one output line is. Surrounding blanks and a CR are ignored; anything not exactly in a
// tagged form above is Other.
TaggedLine recogniseLine(std::string_view text);

// What a command's output says, line by line through recogniseLine.
struct ProbeOutput {
    std::optional<std::string> zone; // as `date +%z` printed it ("+0800"); none: unknown
    int zoneOffsetSeconds = 0;
    std::optional<bool> ntp; // none: unknown
    std::vector<Reading> readings;
    bool secondsOnly = false; // any reading to the second only makes them all so
    // The set's own line: the instant set and when its line arrived.
    std::optional<Reading> setInstant;
    bool setSecondsOnly = false;
    std::optional<int> endStatus;               // the end line's status
    std::optional<std::int64_t> readyArrivalNs; // when the ready line arrived
    bool endSeen = false;
    std::vector<StampedLine> otherLines;   // everything else, hwclock's lines excepted
    std::vector<std::string> hwclockLines; // between the hwclock markers
    bool hwclockBegan = false;
    std::optional<int> hwclockStatus; // none: its end line did not come
};

ProbeOutput parseProbeOutput(const std::vector<StampedLine>& lines);
// The script's end line is among these output lines.
bool endLineSeen(const std::vector<std::string>& lines);

} // namespace sshclock::clock
