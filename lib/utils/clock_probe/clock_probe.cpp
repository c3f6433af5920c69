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

QCoro::Task<CallOutcome> runCall(ClockTarget target, const ClockProbeOptions& options,
                                 const std::string& command, bool sudo = false) {
    auto outcome = std::make_shared<CallOutcome>();
    auto lines = std::make_shared<clock::LineAssembler>();
    RemoteCommandOptions remote = options.remote;
    if (sudo) {
        // Asked once here, for sudo's stdin; the login then gets the same answer, kept as
        // UTF-8 in wiped memory meanwhile (each answer a fresh text that the driver wipes).
        std::optional<QString> password = co_await target.password();
        remote.standardInput = sudoStandardInput(password);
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
    // stands in.
    // The caller's control, when it gave one, so that its cancel reaches this call too.
    auto control =
        options.remote.control ? options.remote.control : std::make_shared<RemoteCommandControl>();
    remote.control = control;
    remote.timedOutputSink = [lines, control](QByteArrayView data,
                                              std::chrono::steady_clock::time_point arrived) {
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
    remote.debugSink = [forward, execSentAt, outcome, control](const QString& line) {
        if (line.startsWith(QLatin1String("sending exec request"))) {
            *execSentAt = steadyNs();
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
                     QString::fromStdString(command), std::move(remote));
    // A runner without the sink (a test stand-in) hands the output back whole.
    if (!result.output.isEmpty())
        lines->feed(std::string_view(result.output.constData(), std::size_t(result.output.size())),
                    localNowNs());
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
    const auto offset = offsetOf(c);
    if (!offset) {
        if (c.exitStatus && *c.exitStatus != 0)
            throw ClockReadError(statusText(c));
        const QString line = firstOtherLine(c);
        throw ClockReadError("the server printed no clock reading" +
                             (line.isEmpty() ? std::string() : ": " + line.toStdString()));
    }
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

// A set counts only as far as the server confirmed it (serverConfirmedSuccess); an outcome
// that is not known throws OutcomeUnknownError.
void requireSuccess(const CallOutcome& c, bool sudo) {
    RemoteCommandResult ended;
    ended.exitStatus = c.exitStatus;
    ended.exitSignal = c.exitSignal;
    ended.end = c.end;
    if (serverConfirmedSuccess(ended, "date", "whether the server's time was set is unknown"))
        return;
    if (sudo) {
        const std::vector<std::string> texts = lineTexts(c.lines);
        const clock::SudoFailure failure = clock::classifySudoFailure(c.exitStatus, texts);
        if (failure != clock::SudoFailure::None)
            throw sudoError(failure, texts);
    }
    // What the command printed tells a refused set (not permitted, a text date rejects).
    std::string printed;
    for (const StampedLine& l : c.lines)
        printed += l.text + "\n";
    throw ClockSetError(statusText(c), causeOfCommandFailure(c.exitStatus.value_or(-1), printed));
}

// The hardware-clock part's lines are not the set's: take them out before the set's output is
// read (date -s's own line must stay the first other line).
void separateHwclock(CallOutcome& c, ClockSetResult& out, bool hwclock) {
    if (!hwclock)
        return;
    out.hwclock = clock::parseHwclockOutcome(lineTexts(c.lines));
    std::vector<StampedLine> kept;
    bool inside = false;
    for (const StampedLine& l : c.lines) {
        if (!inside && l.text == clock::kHwclockBegin) {
            inside = true;
            continue;
        }
        if (inside) {
            if (l.text.rfind(clock::kHwclockEnd, 0) == 0)
                inside = false;
            continue;
        }
        kept.push_back(l);
    }
    c.lines = std::move(kept);
    c.parsed = clock::parseProbeOutput(c.lines);
}

void checkReadBack(std::int64_t residualNs, bool secondsOnly) {
    if (std::llabs(residualNs) > readBackToleranceNs(secondsOnly))
        throw ClockNotSetError("the server's clock is " + clock::secondsText(residualNs, 3) +
                               " s " + (residualNs > 0 ? "ahead of" : "behind") +
                               " where it was set, read back after the set");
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

ssh::SecretBytes sudoStandardInput(const std::optional<QString>& password) {
    ssh::SecretBytes out;
    if (!password)
        return out; // end-of-file alone: sudo says no password was provided
    QByteArray utf8 = password->toUtf8();
    out.assign(utf8.begin(), utf8.end());
    out.push_back('\n');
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
    const CallOutcome c = co_await runCall(target, options, clock::readCommand());
    co_return readingFrom(c);
}

QCoro::Task<ClockSetResult> setServerClockToNow(ClockTarget target, ClockReading before,
                                                ClockProbeOptions options) {
    ClockSetResult out;
    out.before = before;
    // Only the seconds-only (absolute) form depends on when it runs: aim at the moment the
    // command should reach the server's date, about one round trip from now.
    const std::int64_t aim =
        localNowNs() + (out.before.roundTripNs > 0 ? out.before.roundTripNs : 0);
    out.sudo = clock::needsSudo(target.username.toStdString());
    const std::string command = clock::privilegedSetCommand(
        clock::setNowCommand(out.before.offsetNs, out.before.secondsOnly, aim), out.sudo,
        options.hwclock);
    out.command = QString::fromStdString(command);
    CallOutcome c = co_await runCall(target, options, command, out.sudo);
    requireSuccess(c, out.sudo);
    separateHwclock(c, out, options.hwclock);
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
    const std::string command =
        clock::privilegedSetCommand(clock::setTextCommand(value), out.sudo, options.hwclock);
    out.command = QString::fromStdString(command);
    CallOutcome c = co_await runCall(target, options, command, out.sudo);
    requireSuccess(c, out.sudo);
    separateHwclock(c, out, options.hwclock);
    if (c.parsed.readings.empty())
        throw ClockReadError("no clock reading after the set");
    // The set instant in local time: when date -s's own output line arrived (it prints the
    // time it set), or else when the first reading did.
    const std::int64_t setArrival = c.parsed.otherLines.empty()
                                        ? c.parsed.readings.front().arrivalNs
                                        : c.parsed.otherLines.front().arrivalNs;
    // The text is a wall-clock reading in the server's zone.
    const std::int64_t setInstant =
        clock::nsFromCivil(value) -
        std::int64_t(out.before.zoneOffsetSeconds) * clock::kNsPerSecond;
    std::vector<clock::Reading> since;
    for (const clock::Reading& r : c.parsed.readings)
        since.push_back({r.serverNs - setInstant, r.arrivalNs - setArrival});
    out.residualNs = *clock::estimateOffsetNs(since, c.parsed.secondsOnly);
    out.secondsOnly = c.parsed.secondsOnly;
    checkReadBack(out.residualNs, out.secondsOnly);
    co_return out;
}

QCoro::Task<ClockSetResult> setServerClockBy(ClockTarget target, ClockReading before,
                                             std::int64_t deltaNs, ClockProbeOptions options) {
    ClockSetResult out;
    out.before = before;
    const std::int64_t aim = localNowNs() + (before.roundTripNs > 0 ? before.roundTripNs : 0);
    out.sudo = clock::needsSudo(target.username.toStdString());
    // setNowCommand moves the clock by −θ (or sets the absolute time for whole seconds).
    const std::string command = clock::privilegedSetCommand(
        clock::setNowCommand(-deltaNs, before.secondsOnly, aim + before.offsetNs + deltaNs),
        out.sudo, options.hwclock);
    out.command = QString::fromStdString(command);
    CallOutcome c = co_await runCall(target, options, command, out.sudo);
    requireSuccess(c, out.sudo);
    separateHwclock(c, out, options.hwclock);
    const auto residual = offsetOf(c);
    if (!residual)
        throw ClockReadError("no clock reading after the set");
    out.residualNs = *residual;
    out.secondsOnly = c.parsed.secondsOnly;
    checkReadBack(out.residualNs - (before.offsetNs + deltaNs), out.secondsOnly);
    co_return out;
}

} // namespace sshclock
