#include "clock_probe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <QDateTime>
#include <QTimer>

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
    // Local times: before the call started, when the exec request went out (INT64_MIN: not
    // seen, a runner stand-in), and when each request line of the reading loop went out.
    std::int64_t startedNs = 0;
    std::int64_t execSentNs = INT64_MIN;
    std::map<int, std::int64_t> requestSentNs;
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

// The reading loop's client side. On a fast link (exec round trip under
// clock::kPacedRoundTripNs) one line at a time, the next once the last has its two readings:
// the server's start-up, not the network, is the wait there. On a slower link
// clock::kPacedLines lines a quarter of a round trip apart, without waiting for answers: each
// has its own send time, so the intervals stay causal, and a few round trips give many
// independent samples of both ways. The input ends once every line has its two readings; a
// reading that never comes is bounded by the call's own waits (the command's idle bound).
struct ReadingLoop {
    int lines = 0; // request lines to send; 0: no loop
    // A read-back after a set: the first line waits for the ready marker (the set succeeded),
    // so that no request line is read as a password by a sudo that asks again.
    bool afterSet = false;
    // Through sudo: any other line before the marker (sudo's "Sorry, try again.") ends the
    // input, so that a refused password fails at once instead of waiting for more lines.
    bool sudo = false;
    bool ready = false;
    bool paced = false;   // lines on the timer rather than one answer at a time
    int sent = 0;         // sent so far
    int answers = 0;      // readings since the last line went out (one at a time)
    int allAnswers = 0;   // readings of tagged lines in all
    std::size_t seen = 0; // output lines looked at
    std::unique_ptr<QTimer> timer;

    void sendNext(RemoteCommandControl& control, CallOutcome& outcome) {
        if (sent >= lines)
            return;
        ++sent;
        answers = 0;
        const std::string line = clock::readRequestLine(sent);
        // Stamped before the write: the reading it asks for cannot be older.
        outcome.requestSentNs[sent] = localNowNs();
        if (!control.writeInput(QByteArrayView(line.data(), qsizetype(line.size()))))
            outcome.requestSentNs.erase(sent);
    }

    // The first line, and on a slow link the timer for the others.
    void start(std::int64_t roundTripNs, const std::shared_ptr<RemoteCommandControl>& control,
               const std::shared_ptr<CallOutcome>& outcome) {
        if (lines == 0)
            return;
        if (roundTripNs >= clock::kPacedRoundTripNs) {
            paced = true;
            lines = clock::kPacedLines;
            timer = std::make_unique<QTimer>();
            timer->setTimerType(Qt::PreciseTimer);
            timer->setInterval(int(std::min<std::int64_t>(roundTripNs / 4 / clock::kNsPerMs, 250)));
            QObject::connect(timer.get(), &QTimer::timeout, [this, control, outcome] {
                // A keep-alive beside each line: the least network round trip, for the estimate.
                control->sendKeepAlive();
                sendNext(*control, *outcome);
                if (sent >= lines)
                    timer->stop();
            });
            timer->start();
        }
        sendNext(*control, *outcome);
    }

    void stop() {
        if (timer)
            timer->stop();
    }

    // A line costs the server about two of its date start-ups (the gap between a line's two
    // readings): lines sent faster than that only queue there, and a queued line's upper edge
    // says nothing. The pace follows the slowest line seen.
    void slowDownToTheServer(const StampedLine& line) {
        const clock::ProbeOutput one = clock::parseProbeOutput({line});
        if (one.readings.empty() || one.secondsOnly)
            return;
        const clock::Reading& r = one.readings.front();
        if (r.line != 0 && r.line == lastLine && r.serverNs > lastServerNs && timer) {
            const std::int64_t perLineMs = (r.serverNs - lastServerNs) * 5 / 2 / clock::kNsPerMs;
            if (perLineMs > timer->interval())
                timer->setInterval(int(std::min<std::int64_t>(perLineMs, 250)));
        }
        lastLine = r.line;
        lastServerNs = r.serverNs;
    }
    int lastLine = 0;
    std::int64_t lastServerNs = 0;

    void onLines(const std::vector<StampedLine>& all,
                 const std::shared_ptr<RemoteCommandControl>& control,
                 const std::shared_ptr<CallOutcome>& outcome) {
        for (; seen < all.size(); ++seen) {
            std::string_view t = all[seen].text;
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
                t.remove_prefix(1);
            if (lines == 0)
                continue;
            if (afterSet && !ready) {
                if (t == clock::kReadyMarker) {
                    ready = true;
                    start(outcome->roundTripNs, control, outcome);
                } else if (sudo && !t.empty()) {
                    control->endInput();
                }
                continue;
            }
            if (t.substr(0, clock::kReadingTag.size()) != clock::kReadingTag || sent == 0)
                continue;
            ++allAnswers;
            if (paced) {
                slowDownToTheServer(all[seen]);
                if (sent >= lines && allAnswers >= 2 * lines)
                    control->endInput();
                continue;
            }
            if (++answers < 2)
                continue;
            if (sent < lines)
                sendNext(*control, *outcome);
            else
                control->endInput();
        }
    }
};

// For the delayed-link bench: with SSHCLOCK_READINGS_LOG set, each call's readings are appended
// to that file as one JSON line (times only, nothing the server printed besides its clock), so
// that estimators can be compared on the same recordings.
void recordReadings(const CallOutcome& c) {
    const char* path = std::getenv("SSHCLOCK_READINGS_LOG");
    if (!path || !*path)
        return;
    std::string line =
        "{\"keepalive_ns\": " + std::to_string(c.keepAliveAnswered ? c.roundTripNs : -1) +
        ", \"seconds_only\": " + (c.parsed.secondsOnly ? "true" : "false") + ", \"readings\": [";
    for (std::size_t i = 0; i < c.parsed.readings.size(); ++i) {
        const clock::Reading& r = c.parsed.readings[i];
        line += (i ? ", [" : "[") + std::to_string(r.line) + ", " + std::to_string(r.sentNs) +
                ", " + std::to_string(r.serverNs) + ", " + std::to_string(r.arrivalNs) + "]";
    }
    line += "]}\n";
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

QCoro::Task<CallOutcome> runCall(ClockTarget target, const ClockProbeOptions& options,
                                 const std::string& command, bool sudo = false,
                                 int requestLines = 0, bool afterSet = false) {
    auto outcome = std::make_shared<CallOutcome>();
    auto lines = std::make_shared<clock::LineAssembler>();
    auto loop = std::make_shared<ReadingLoop>();
    loop->lines = requestLines;
    loop->afterSet = afterSet;
    loop->sudo = sudo;
    outcome->startedNs = localNowNs();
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
    // The loop's request lines follow sudo's password line on the same input.
    remote.keepInputOpen = requestLines > 0;
    // Small replies must not wait behind Nagle or a delayed ACK.
    remote.lowLatency = true;
    // Each message is stamped with the moment its bytes were read from the socket (steady
    // clock), carried over to the realtime clock at the moment it is handed over.
    // The round trip: a keep-alive on this connection when the command starts and after each
    // piece of output, the least of them kept; until one is answered, the exec request's own
    // round trip stands in.
    // The caller's control, when it gave one, so that its cancel reaches this call too.
    auto control =
        options.remote.control ? options.remote.control : std::make_shared<RemoteCommandControl>();
    remote.control = control;
    remote.timedOutputSink = [lines, control, loop,
                              outcome](QByteArrayView data,
                                       std::chrono::steady_clock::time_point arrived) {
        const std::int64_t sinceRead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - arrived)
                                           .count();
        lines->feed(std::string_view(data.data(), std::size_t(data.size())),
                    localNowNs() - sinceRead);
        // Paced lines already keep the link busy; a keep-alive per piece would only queue.
        if (!loop->paced)
            control->sendKeepAlive();
        loop->onLines(lines->lines(), control, outcome);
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
    remote.debugSink = [forward, execSentAt, outcome, control, loop](const QString& line) {
        if (line.startsWith(QLatin1String("sending exec request"))) {
            outcome->execSentNs = localNowNs();
            *execSentAt = steadyNs();
        } else if (line.startsWith(QLatin1String("exec request accepted")) && *execSentAt >= 0) {
            if (outcome->roundTripNs < 0)
                outcome->roundTripNs = steadyNs() - *execSentAt;
            control->sendKeepAlive();
            if (!loop->afterSet)
                loop->start(outcome->roundTripNs, control, outcome);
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
    loop->stop();
    // A runner without the sink (a test stand-in) hands the output back whole.
    if (!result.output.isEmpty())
        lines->feed(std::string_view(result.output.constData(), std::size_t(result.output.size())),
                    localNowNs());
    lines->finish();
    outcome->lines = lines->lines();
    outcome->parsed = clock::parseProbeOutput(outcome->lines);
    // Each reading's send time: its request line's, else the exec request's, else the call's
    // start: the earliest moment it provably cannot precede. A tagged reading that arrived
    // before its line went out answers some other line: it gets the exec request's too.
    const std::int64_t commandSent =
        outcome->execSentNs != INT64_MIN ? outcome->execSentNs : outcome->startedNs;
    for (clock::Reading& r : outcome->parsed.readings) {
        r.sentNs = commandSent;
        if (const auto it = outcome->requestSentNs.find(r.line);
            r.line != 0 && it != outcome->requestSentNs.end() && it->second <= r.arrivalNs)
            r.sentNs = it->second;
    }
    outcome->exitStatus = result.exitStatus;
    outcome->exitSignal = result.exitSignal;
    outcome->end = result.end;
    recordReadings(*outcome);
    co_return std::move(*outcome);
}

// θ from a call's readings with its causal bound (clock::estimateOffset); none without
// readings. Readings whose intervals do not meet are no measurement.
std::optional<clock::OffsetEstimate> offsetOf(const CallOutcome& c) {
    if (c.parsed.readings.empty())
        return std::nullopt;
    const auto e = clock::estimateOffset(c.parsed.readings, c.parsed.secondsOnly,
                                         c.keepAliveAnswered ? c.roundTripNs : -1);
    if (!e)
        throw ClockReadError("the server's clock readings contradict each other (a clock was "
                             "changed while it was read)");
    return e;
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
    r.offsetNs = offset->offsetNs;
    r.offsetBoundNs = offset->boundNs;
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
    const CallOutcome c =
        co_await runCall(target, options, clock::readCommand(), false, clock::kProbeReadings);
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
    CallOutcome c =
        co_await runCall(target, options, command, out.sudo, clock::kReadBackReadings, true);
    requireSuccess(c, out.sudo);
    separateHwclock(c, out, options.hwclock);
    const auto residual = offsetOf(c);
    if (!residual)
        throw ClockReadError("no clock reading after the set");
    out.residualNs = residual->offsetNs;
    out.residualBoundNs = residual->boundNs;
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
    CallOutcome c =
        co_await runCall(target, options, command, out.sudo, clock::kReadBackReadings, true);
    requireSuccess(c, out.sudo);
    separateHwclock(c, out, options.hwclock);
    if (c.parsed.readings.empty())
        throw ClockReadError("no clock reading after the set");
    // The set instant in local time: when date -s's own output line arrived (it prints the
    // time it set), or else when the first reading did.
    const std::int64_t setArrival = !c.parsed.otherLines.empty()
                                        ? c.parsed.otherLines.front().arrivalNs
                                    : c.parsed.readyArrivalNs ? *c.parsed.readyArrivalNs
                                                              : c.parsed.readings.front().arrivalNs;
    // The text is a wall-clock reading in the server's zone.
    const std::int64_t setInstant =
        clock::nsFromCivil(value) -
        std::int64_t(out.before.zoneOffsetSeconds) * clock::kNsPerSecond;
    std::vector<clock::Reading> since;
    for (const clock::Reading& r : c.parsed.readings)
        since.push_back({r.serverNs - setInstant, r.arrivalNs - setArrival});
    out.residualNs = *clock::estimateOffsetNs(since, c.parsed.secondsOnly);
    out.secondsOnly = c.parsed.secondsOnly;
    // The set took effect at some local instant between the command's send and setArrival;
    // the new clock's offset lies in the readings' causal interval. The residual (that offset
    // less the one the text asked for) lies in the difference of the two.
    if (const auto after = offsetOf(c); after && after->boundNs >= 0) {
        const std::int64_t commandSent = c.execSentNs != INT64_MIN ? c.execSentNs : c.startedNs;
        const std::int64_t low = after->lowNs - setInstant + commandSent;
        const std::int64_t high = after->highNs - setInstant + setArrival;
        out.residualBoundNs = std::max(out.residualNs - low, high - out.residualNs);
    }
    checkReadBack(out.residualNs, out.secondsOnly);
    co_return out;
}

} // namespace sshclock
