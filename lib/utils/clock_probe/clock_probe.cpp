#include "clock_probe.h"

#include <chrono>
#include <cstdlib>

#include <QDateTime>

#include <openssl/crypto.h>

#include "failure_explanation.h"
#include "log.h"
#include "wire.h"

namespace sshclock {

namespace {

using clock::StampedLine;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct CallOutcome {
    std::vector<StampedLine> lines;
    clock::ProbeOutput parsed;
    std::optional<int> exitStatus;
    std::optional<QString> exitSignal;
    CommandEnd end = CommandEnd::ConnectionLost;
    std::int64_t roundTripNs = -1;
    bool keepAliveAnswered = false; // roundTripNs is then the least keep-alive round trip
};

// The first line that is not a reading, for error messages: the server's text, so escaped
// (control characters and NUL as \xHH) before it reaches any error, notice or terminal.
QString firstOtherLine(const CallOutcome& c) {
    for (const StampedLine& line : c.parsed.otherLines)
        if (!line.text.empty())
            return QString::fromStdString(
                ssh::escapeText(std::string_view(line.text).substr(0, 200)));
    return {};
}

std::string statusText(const CallOutcome& c) {
    std::string message;
    if (c.exitStatus)
        message = "date exited with status " + std::to_string(*c.exitStatus);
    else if (c.exitSignal)
        message = "date ended by signal " + ssh::escapeText(c.exitSignal->toStdString());
    else if (c.parsed.endStatus)
        message = "date exited with status " + std::to_string(*c.parsed.endStatus);
    else
        message = "the server sent no exit status";
    const QString line = firstOtherLine(c);
    if (!line.isEmpty())
        message += ": " + line.toStdString();
    return message;
}

QCoro::Task<std::optional<QString>>
yieldSecret(std::shared_ptr<std::optional<ssh::SecretBytes>> secret) {
    if (!*secret)
        co_return std::nullopt;
    co_return QString::fromUtf8(reinterpret_cast<const char*>((*secret)->data()),
                                qsizetype((*secret)->size()));
}

// What the server's shell made of the command: the exit status, or the script's own end line
// when the server sent no status (the line says the script ran to its end).
std::optional<int> scriptStatus(const CallOutcome& c) {
    if (c.exitStatus)
        return c.exitStatus;
    if (!c.exitSignal && c.parsed.endSeen)
        return c.parsed.endStatus;
    return std::nullopt;
}

// One call. `execSent` turns true when the exec request went out: from then on a failure
// leaves the command's outcome unknown. `passwordLines` copies of the password go to the
// command's standard input (a sudo step each); 0 for none.
QCoro::Task<CallOutcome> runCall(ClockTarget target, const ClockProbeOptions& options,
                                 const clock::RemoteScript& script, bool sudo,
                                 std::shared_ptr<bool> execSent) {
    auto outcome = std::make_shared<CallOutcome>();
    auto lines = std::make_shared<clock::LineAssembler>();
    RemoteCommandOptions remote = options.remote;
    if (remote.timeouts.commandTotal.count() <= 0)
        remote.timeouts.commandTotal = kClockCommandBound;
    if (sudo) {
        // Asked once here, for sudo's stdin; the login then gets the same answer, kept as
        // UTF-8 in wiped memory meanwhile (each answer a fresh text that the driver wipes).
        std::optional<QString> password = co_await target.password();
        remote.standardInput = sudoStandardInput(password, std::max(1, script.passwordLines));
        auto kept = std::make_shared<std::optional<ssh::SecretBytes>>();
        if (password) {
            *kept = secretUtf8(*password);
            wipeText(*password);
        }
        target.password = [kept] { return yieldSecret(kept); };
    }
    // Small replies must not wait behind Nagle or a delayed ACK.
    remote.lowLatency = true;
    // Each message is stamped with the moment its bytes were read from the socket (steady
    // clock), carried over to the realtime clock at the moment it is handed over.
    // The round trip: a keep-alive on this connection when the command starts and after each
    // piece of output (the readings are milliseconds apart, a keep-alive takes a fraction of
    // one), the least of them kept; until one is answered, the exec request's own round trip
    // stands in. Past kMaxClockOutput bytes the call ends: a clock never prints that much.
    // The caller's control, when it gave one, so that its cancel reaches this call too.
    auto control =
        options.remote.control ? options.remote.control : std::make_shared<RemoteCommandControl>();
    auto received = std::make_shared<std::size_t>(0);
    remote.control = control;
    remote.timedOutputSink = [lines, control,
                              received](QByteArrayView data,
                                        std::chrono::steady_clock::time_point arrived) {
        *received += std::size_t(data.size());
        if (*received > kMaxClockOutput)
            throw ClockReadError("the server printed more than " +
                                 std::to_string(kMaxClockOutput / 1024) +
                                 " KiB; that is not a clock reading");
        const std::int64_t sinceRead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - arrived)
                                           .count();
        lines->feed(std::string_view(data.data(), std::size_t(data.size())),
                    localNowNs() - sinceRead);
        control->sendKeepAlive();
    };
    remote.keepAliveRoundTrip = [outcome](std::chrono::nanoseconds rtt) {
        if (!outcome->keepAliveAnswered || rtt.count() < outcome->roundTripNs)
            outcome->roundTripNs = rtt.count();
        outcome->keepAliveAnswered = true;
    };
    // The caller's debug output goes on as it would without the probe.
    std::function<void(const QString&)> forward;
    if (options.remote.debug) {
        forward = options.remote.debugSink ? options.remote.debugSink : [](const QString& line) {
            logLine(QStringLiteral("debug: ") + line);
        };
    }
    auto execSentAt = std::make_shared<std::int64_t>(-1);
    remote.debug = true;
    remote.debugSink = [forward, execSentAt, outcome, control, execSent](const QString& line) {
        if (line.startsWith(QLatin1String("sending exec request"))) {
            *execSentAt = steadyNs();
            *execSent = true;
        } else if (line.startsWith(QLatin1String("exec request accepted")) && *execSentAt >= 0) {
            if (outcome->roundTripNs < 0)
                outcome->roundTripNs = steadyNs() - *execSentAt;
            control->sendKeepAlive();
        }
        if (forward)
            forward(line);
    };
    const ClockCommandRunner run =
        options.run
            ? options.run
            : [](QString host, qint64 port, QString user, PasswordSource password, QString cmd,
                 RemoteCommandOptions o) {
                  return runRemoteCommand(std::move(host), port, std::move(user),
                                          std::move(password), std::move(cmd), std::move(o));
              };
    const RemoteCommandResult result =
        co_await run(target.host, target.port, target.username, target.password,
                     QString::fromStdString(script.command), std::move(remote));
    // A runner without the sink (a test stand-in) hands the output back whole.
    if (!result.output.isEmpty()) {
        *execSent = true;
        if (std::size_t(result.output.size()) > kMaxClockOutput)
            throw ClockReadError("the server printed more than " +
                                 std::to_string(kMaxClockOutput / 1024) +
                                 " KiB; that is not a clock reading");
        lines->feed(std::string_view(result.output.constData(), std::size_t(result.output.size())),
                    localNowNs());
    }
    lines->finish();
    outcome->lines = lines->lines();
    outcome->parsed = clock::parseProbeOutput(outcome->lines);
    outcome->exitStatus = result.exitStatus;
    outcome->exitSignal = result.exitSignal;
    outcome->end = result.end;
    co_return std::move(*outcome);
}

// θ from a call's readings, with the way back's share of the round trip added (see
// clock::withReturnLeg).
std::optional<std::int64_t> offsetOf(const CallOutcome& c) {
    const auto offset = clock::estimateOffsetNs(c.parsed.readings, c.parsed.secondsOnly);
    if (!offset || c.parsed.secondsOnly || !c.keepAliveAnswered)
        return offset;
    return clock::withReturnLeg(*offset, c.roundTripNs);
}

ClockReading readingFrom(const CallOutcome& c) {
    const std::optional<int> status = scriptStatus(c);
    const auto offset = offsetOf(c);
    if (!offset) {
        if (status && *status != 0)
            throw ClockReadError(statusText(c));
        const QString line = firstOtherLine(c);
        throw ClockReadError("the server printed no clock reading" +
                             (line.isEmpty() ? std::string() : ": " + line.toStdString()));
    }
    // Readings, but no end line after status 0: not the probe as written.
    if (status && *status == 0 && !c.parsed.endSeen)
        throw ClockReadError("the server's shell did not run the probe as written (exit status 0 "
                             "without its end line)");
    ClockReading r;
    r.offsetNs = *offset;
    r.roundTripNs = c.roundTripNs;
    if (c.parsed.zone) {
        r.zone = QString::fromStdString(*c.parsed.zone);
        r.zoneOffsetSeconds = c.parsed.zoneOffsetSeconds;
    }
    r.ntp = c.parsed.ntp;
    r.secondsOnly = c.parsed.secondsOnly;
    r.readings = int(c.parsed.readings.size());
    r.readAtNs = c.parsed.readings.back().arrivalNs;
    return r;
}

std::vector<std::string> lineTexts(const std::vector<StampedLine>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const StampedLine& l : lines)
        out.push_back(l.text);
    return out;
}

// A set whose outcome the server did not make sure of, or "" when it did: no status (a signal,
// the connection lost), or status 0 without the script's end line.
std::string unsureOutcome(const CallOutcome& c) {
    const std::optional<int> status = scriptStatus(c);
    if (c.exitSignal)
        return "date ended by signal " + ssh::escapeText(c.exitSignal->toStdString());
    if (!status)
        return c.end == CommandEnd::ConnectionLost
                   ? "the connection was lost after the set was sent"
                   : "the server sent no exit status after the set";
    if (*status == 0 && !c.parsed.endSeen)
        return "the command did not run as written (exit status 0 without its end line)";
    return {};
}

void requireSuccess(const CallOutcome& c, bool sudo) {
    const std::optional<int> status = scriptStatus(c);
    if (status && *status == 0)
        return;
    if (sudo) {
        const std::vector<std::string> texts = lineTexts(c.parsed.otherLines);
        const clock::SudoFailure failure = clock::classifySudoFailure(status, texts);
        if (failure != clock::SudoFailure::None)
            throw sudoError(failure, texts);
    }
    // What the command printed tells a refused set (not permitted, a text date rejects).
    std::string printed;
    for (const StampedLine& l : c.parsed.otherLines)
        printed += l.text + "\n";
    throw ClockSetError(statusText(c), causeOfCommandFailure(status.value_or(-1), printed));
}

void checkReadBack(std::int64_t residualNs, bool secondsOnly) {
    if (std::llabs(residualNs) > readBackToleranceNs(secondsOnly))
        throw ClockNotSetError("the server's clock is " + clock::secondsText(residualNs, 3) +
                               " s " + (residualNs > 0 ? "ahead of" : "behind") +
                               " where it was set, read back after the set");
}

// After a set was sent and its outcome stayed unsure: one fresh read of the server's clock,
// then OutcomeUnknownError with what it showed.
QCoro::Task<void> throwOutcomeUnknown(ClockTarget target, ClockProbeOptions options,
                                      std::string why) {
    std::string after;
    try {
        const ClockReading r = co_await readServerClock(target, options);
        after = "read afterwards, the server's clock is " + clock::secondsText(r.offsetNs, 3) +
                " s " + (r.offsetNs >= 0 ? "ahead of" : "behind") + " this computer's";
    } catch (const std::exception& e) {
        after = std::string("reading it afterwards failed too: ") + e.what();
    }
    throw OutcomeUnknownError(why +
                                  "; whether the time changed is unknown; read the server's "
                                  "clock (" +
                                  after + ")",
                              Cause::OutcomeUnknown);
}

// A set call: the call, then its outcome made sure of (or OutcomeUnknownError), its sudo
// refusals and failures thrown, and the hardware-clock step's outcome noted.
QCoro::Task<CallOutcome> runSet(ClockTarget target, ClockProbeOptions options,
                                clock::RemoteScript script, ClockSetResult& out) {
    auto execSent = std::make_shared<bool>(false);
    std::optional<CallOutcome> c;
    std::string failure;
    try {
        c = co_await runCall(target, options, script, out.sudo, execSent);
    } catch (const Error& e) {
        if (!*execSent)
            throw;
        failure = e.text();
    }
    if (!c) {
        co_await throwOutcomeUnknown(target, options,
                                     "the call failed after the set was sent: " + failure);
    }
    if (const std::string unsure = unsureOutcome(*c); !unsure.empty())
        co_await throwOutcomeUnknown(target, options, unsure);
    requireSuccess(*c, out.sudo);
    if (options.hwclock) {
        clock::HwclockOutcome h;
        h.ran = c->parsed.hwclockBegan;
        h.status = c->parsed.hwclockStatus;
        h.firstLine = clock::firstNonEmptyLine(c->parsed.hwclockLines);
        out.hwclock = h;
    }
    co_return std::move(*c);
}

} // namespace

SudoError sudoError(clock::SudoFailure failure, const std::vector<std::string>& lines) {
    Cause cause = Cause::Unspecified;
    switch (failure) {
    case clock::SudoFailure::None:
        break;
    case clock::SudoFailure::NotAllowed:
        cause = Cause::SudoNotAllowed;
        break;
    case clock::SudoFailure::PasswordRefused:
        cause = Cause::SudoPasswordRefused;
        break;
    case clock::SudoFailure::PasswordMissing:
        cause = Cause::SudoPasswordMissing;
        break;
    case clock::SudoFailure::NeedsTerminal:
        cause = Cause::SudoNeedsTerminal;
        break;
    case clock::SudoFailure::NotInstalled:
        cause = Cause::SudoNotInstalled;
        break;
    }
    return SudoError(clock::sudoFailureText(failure, lines), cause);
}

ssh::SecretBytes sudoStandardInput(const std::optional<QString>& password, int lines) {
    ssh::SecretBytes out;
    if (!password)
        return out; // end-of-file alone: sudo says no password was provided
    QByteArray utf8 = password->toUtf8();
    for (int i = 0; i < lines; ++i) {
        out.insert(out.end(), utf8.begin(), utf8.end());
        out.push_back('\n');
    }
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    return out;
}

std::int64_t localNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int localZoneOffsetSeconds() {
    return QDateTime::currentDateTime().offsetFromUtc();
}

std::int64_t readBackToleranceNs(bool secondsOnly) {
    return secondsOnly ? 2 * clock::kNsPerSecond : clock::kNsPerSecond;
}

QCoro::Task<ClockReading> readServerClock(ClockTarget target, ClockProbeOptions options) {
    const CallOutcome c = co_await runCall(target, options, clock::probeScript(), false,
                                           std::make_shared<bool>(false));
    co_return readingFrom(c);
}

namespace {

clock::Privilege privilegeOf(const ClockTarget& target) {
    // Whether a password goes to sudo is only known once it is asked for; the script reads a
    // line per step either way, and an absent password gives sudo its end-of-file at once.
    return {clock::needsSudo(target.username.toStdString()), true};
}

} // namespace

QCoro::Task<ClockSetResult> setServerClockToNow(ClockTarget target, ClockReading before,
                                                ClockProbeOptions options) {
    ClockSetResult out;
    out.before = before;
    out.sudo = clock::needsSudo(target.username.toStdString());
    // The aim is taken on the server when its date runs (relative to its own clock), never
    // here: the second login and sudo come in between.
    const clock::RemoteScript script = clock::setNowScript(
        out.before.offsetNs, out.before.secondsOnly, privilegeOf(target), options.hwclock);
    out.command = QString::fromStdString(script.command);
    const CallOutcome c = co_await runSet(target, options, script, out);
    const auto residual = offsetOf(c);
    if (!residual)
        throw ClockReadError("no clock reading after the set");
    out.residualNs = *residual;
    out.secondsOnly = c.parsed.secondsOnly;
    checkReadBack(out.residualNs, out.secondsOnly);
    co_return out;
}

QCoro::Task<ClockSetResult> setServerClockTo(ClockTarget target, ClockReading before,
                                             clock::CivilDateTime value,
                                             ClockProbeOptions options) {
    ClockSetResult out;
    out.before = before;
    out.sudo = clock::needsSudo(target.username.toStdString());
    out.setText = QString::fromStdString(clock::setTextFor(value, before.secondsOnly));
    const clock::RemoteScript script =
        clock::setTextScript(value, before.secondsOnly, privilegeOf(target), options.hwclock);
    out.command = QString::fromStdString(script.command);
    const CallOutcome c = co_await runSet(target, options, script, out);
    if (c.parsed.readings.empty())
        throw ClockReadError("no clock reading after the set");
    // The instant set, as the server's own date read the text (its zone, its daylight-saving
    // rules on that date), and when its line arrived. Without that line, the text read in the
    // zone the probe saw; without a zone either, nothing to check against.
    std::int64_t setInstant = 0;
    std::int64_t setArrival = c.parsed.readings.front().arrivalNs;
    if (c.parsed.setInstant) {
        setInstant = c.parsed.setInstant->serverNs;
        setArrival = c.parsed.setInstant->arrivalNs;
    } else if (!out.before.zone.isEmpty()) {
        setInstant = clock::nsFromCivil(value) -
                     std::int64_t(out.before.zoneOffsetSeconds) * clock::kNsPerSecond;
    } else {
        throw ClockReadError("the server's date did not say what instant it set, and its zone is "
                             "unknown: the read-back cannot be checked");
    }
    std::vector<clock::Reading> since;
    for (const clock::Reading& r : c.parsed.readings)
        since.push_back({r.serverNs - setInstant, r.arrivalNs - setArrival});
    out.secondsOnly = c.parsed.secondsOnly || c.parsed.setSecondsOnly;
    out.residualNs = *clock::estimateOffsetNs(since, out.secondsOnly);
    checkReadBack(out.residualNs, out.secondsOnly);
    co_return out;
}

QCoro::Task<ClockSetResult> setServerClockBy(ClockTarget target, ClockReading before,
                                             std::int64_t deltaNs, ClockProbeOptions options) {
    ClockSetResult out;
    out.before = before;
    out.sudo = clock::needsSudo(target.username.toStdString());
    // The set-to-now script moves the server's clock by −offset relative to its own clock when
    // its date runs: a move by deltaNs is that script with −deltaNs.
    const clock::RemoteScript script =
        clock::setNowScript(-deltaNs, before.secondsOnly, privilegeOf(target), options.hwclock);
    out.command = QString::fromStdString(script.command);
    const CallOutcome c = co_await runSet(target, options, script, out);
    const auto residual = offsetOf(c);
    if (!residual)
        throw ClockReadError("no clock reading after the set");
    out.residualNs = *residual;
    out.secondsOnly = c.parsed.secondsOnly;
    checkReadBack(out.residualNs - (before.offsetNs + deltaNs), out.secondsOnly);
    co_return out;
}

} // namespace sshclock
