#pragma once

// The clock probe over SSH: reads the server's clock against this computer's (offset, round
// trip, zone, NTP) in one runRemoteCommand call, and sets the server's clock, then reads it
// back. The commands and the arithmetic are in clock_math.h; this layer runs them and stamps
// each output message with the local time it arrived. The home screen and sshclock-time both
// use it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QString>

#include "clock_math.h"
#include "error.h"
#include "remote_command.h"
#include "remote_script.h"
#include "sudo_command.h"

namespace sshclock {

// The server's output could not be read as a clock (no readings, a shape we do not know, more
// output than a clock reading ever takes, the probe's end line missing).
SSHCLOCK_ERROR_KIND(ClockReadError);
// OutcomeUnknownError (remote_command.h) from a set: killed by a signal, the connection lost
// or the bound reached after it was sent, no exit status, or exit status 0 without the
// script's end line. The message then says what the clock read afterwards showed, if it could
// be read.
// The set command ended with a non-zero exit status: the server's clock was not set.
SSHCLOCK_ERROR_KIND(ClockSetError);
// The set command succeeded, but the clock read back afterwards is not where it was set.
SSHCLOCK_ERROR_KIND(ClockNotSetError);
// A `set` text that is not a date-time in the date-time text form.
SSHCLOCK_ERROR_KIND(DateTimeTextError);
// sudo did not run the set (not allowed, password refused, needs a terminal, not installed).
// The message is the plain sentence and the server's first line (sudoFailureText): the home
// screen shows it after "同步失败: " as it is.
SSHCLOCK_ERROR_KIND(SudoError);

// The SudoError for a refusal (not None), its cause telling the refusals apart for the
// explanation (failure_explanation.h).
SudoError sudoError(clock::SudoFailure failure, const std::vector<std::string>& lines);

// Where and how to log in.
struct ClockTarget {
    QString host;
    qint64 port = 22;
    QString username;
    PasswordSource password;
};

// Runs one command; runRemoteCommand by default (the tests put their own known_hosts in).
using ClockCommandRunner = std::function<QCoro::Task<RemoteCommandResult>(
    QString host, qint64 port, QString username, PasswordSource password, QString command,
    RemoteCommandOptions options)>;

struct ClockProbeOptions {
    ClockCommandRunner run; // empty: runRemoteCommand
    // The base for every call: known_hosts, bounds, debug and trace sinks. The probe sets its
    // own output sink (and passes debug lines on to this one's).
    RemoteCommandOptions remote;
    // After a set that succeeded and read back, write the system time to the hardware clock
    // (`hwclock --systohc`, through sudo like the set). Its failure does not fail the set: it is
    // reported in ClockSetResult::hwclock.
    bool hwclock = false;
    // Awaited before each call's reading loop sends its first request line (for a set, once
    // the set and its privileged steps are done); what it returns is held until the loop's last
    // tagged reading is in, not to the command's end: the connect, login, exec, the set itself,
    // the zone and timedatectl run without it. A scheduler of many servers lets only a few
    // read at once (fleet::FleetCall::probeOptions). A loop whose TCP path's own round trip
    // (RemoteCommandControl::pathRoundTripNs) is clock::kPacedAloneRoundTripNs or more does not
    // wait for it: its time goes on the wire, not on the CPU the turns share out. A
    // sshclock::Error thrown from it hangs the call up (RemoteCommandControl::cancel).
    std::function<QCoro::Task<std::shared_ptr<void>>()> readingTurn;
    // Called when a set call's exec request goes out: from then on the server may have run the
    // set, and a scheduler's cancel must let the call run to its end (fleet::FleetCall).
    std::function<void()> onSetSent;
};

// Every call of the probe ends within this from its exec request, keep-alive answers or not
// (unless the caller's remote.timeouts.commandTotal says otherwise).
inline constexpr std::chrono::milliseconds kClockCommandBound{30000};
// A clock call's output is a few short lines; past this much it is not a clock (a broken
// wrapper printing without end) and the call ends with ClockReadError.
inline constexpr std::size_t kMaxClockOutput = 8 * 1024;

struct ClockReading {
    std::int64_t offsetNs = 0;     // θ = server − local
    std::int64_t roundTripNs = -1; // the exec request's round trip on this connection
    QString zone;                  // as `date +%z` printed it ("+0800"); empty: unknown
    int zoneOffsetSeconds = 0;     // the same, in seconds east of UTC (0 when unknown)
    std::optional<bool> ntp;       // the server's automatic time sync; none: unknown
    bool secondsOnly = false;      // the server's date reads to the second only (BusyBox)
    std::int64_t readAtNs = 0;     // local time of the reading that was kept
    int readings = 0;              // how many readings the estimate used
    // The true offset lies within offsetNs ± offsetBoundNs, from causality alone (a reading
    // cannot precede the request for it nor follow its arrival); −1: no bound known.
    std::int64_t offsetBoundNs = -1;
};

struct ClockSetResult {
    ClockReading before; // the reading the set was built from
    QString command;     // what was sent (never the password: that goes on stdin)
    bool sudo = false;   // the set ran through sudo (the login is not root)
    std::optional<clock::HwclockOutcome> hwclock; // when asked for
    std::int64_t residualNs = 0;       // read back after the set (see sshclock-time's JSON)
    std::int64_t residualBoundNs = -1; // the residual's causal bound, like offsetBoundNs
    bool secondsOnly = false;          // the read-back reads to the second
    QString setText; // setServerClockTo: the text sent (whole seconds when the server's date
                     // reads and sets whole seconds only)
};

// One call: zone, NTP and kProbeReadings readings.
QCoro::Task<ClockReading> readServerClock(ClockTarget target, ClockProbeOptions options);

// Both sets start from a fresh reading (`before`, from readServerClock) and make one more call.
// For a login other than "root" the set runs as `sudo -S -p '' date …` with the login password
// and a line end on the command's standard input (then end-of-file); sudo's refusals are thrown
// as SudoError, never retried. For "root" the command is the same as without sudo support.
//
// Sets the server's clock to this computer's clock at the moment the server's date runs
// (relative to the server's own clock, so delays before date runs do not matter) and reads it
// back: residual = server − local.
QCoro::Task<ClockSetResult> setServerClockToNow(ClockTarget target, ClockReading before,
                                                ClockProbeOptions options);

// Runs `date -s "TEXT"` with the value in the date-time text form (whole seconds when `before`
// is seconds-only) and reads it back: residual = server − (the instant the server's date says
// it set, in its own zone and daylight-saving rules, + the time elapsed since).
//
// For both: a call that fails or ends without a sure outcome after the set was sent throws
// OutcomeUnknownError after one more read of the server's clock.
QCoro::Task<ClockSetResult> setServerClockTo(ClockTarget target, ClockReading before,
                                             clock::CivilDateTime value, ClockProbeOptions options);

// Moves the server's clock by `deltaNs` from where it is (relative to its own clock, like the
// set to now; a server whose date reads whole seconds gets the absolute time `before` implies
// plus `deltaNs`), then reads it back: residual = server − local, expected near
// before.offsetNs + deltaNs (ClockNotSetError otherwise). The undo of a set.
QCoro::Task<ClockSetResult> setServerClockBy(ClockTarget target, ClockReading before,
                                             std::int64_t deltaNs, ClockProbeOptions options);

// The tolerance past which a read-back counts as "not set": the clock did not move to where it
// was asked to (a date that exits 0 without setting, a clock put back by a time service).
std::int64_t readBackToleranceNs(bool secondsOnly);

// sudo's standard input: the password and a line end, `lines` times (one per sudo step), in
// memory wiped when freed; empty (just the end-of-file) without a password. A password with a
// line end goes up to it, as sudo would read it: never more lines than steps.
ssh::SecretBytes sudoStandardInput(const std::optional<QString>& password, int lines = 1);

// This computer's UTC offset now, seconds east.
int localZoneOffsetSeconds();
// The local realtime clock in ns since the epoch.
std::int64_t localNowNs();

} // namespace sshclock
