#include "clock_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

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

// The reading loop's client side. On a fast link (exec round trip under
// clock::kPacedRoundTripNs) one line at a time, the next once the last has its two readings:
// the server's start-up, not the network, is the wait there. On a slower link
// clock::kPacedLines lines a quarter of a round trip apart, without waiting for answers: each
// has its own send time, so the intervals stay causal, and a few round trips give many
// independent samples of both ways. There, as few packets as can be: a link that passes packets
// in order holds each one behind the slowest sent just before it, so a line alone each way (no
// keep-alive beside it, its two readings written at once, our ACKs riding on the next line, no
// window adjust per reading) is a clean sample of its link's delay. The input ends once every
// line has its two readings; a reading that never comes is bounded by the call's own waits (the
// command's idle bound).
struct ReadingLoop {
    int lines = 0; // request lines to send; 0: no loop
    // A read-back after a set: the first line waits for the ready line (the set and every
    // privileged step are done), so that no request line is ever read as a password line.
    bool afterSet = false;
    bool ready = false;
    bool paced = false; // lines on the timer rather than one answer at a time
    // Paced over a slow link (clock::kPacedAloneRoundTripNs): the lines go alone and each asks
    // for its two readings in one write ("pN"). That form holds the first reading in the
    // server's shell until the second is taken, so a date that prints without end is held
    // there too; below that round trip (often a busy server, not a slow link) each line is
    // "rN", printed straight out, where our bound on the output stops such a date at once.
    bool alone = false;
    int sent = 0;         // sent so far
    int answers = 0;      // readings since the last line went out (one at a time)
    int allAnswers = 0;   // readings of tagged lines in all
    std::size_t seen = 0; // output lines looked at
    std::unique_ptr<QTimer> timer;
    // ClockProbeOptions::readingTurn: awaited before the first line, held until the last tagged
    // reading is in (or the call ends); not over a slow path (start()).
    std::function<QCoro::Task<std::shared_ptr<void>>()> takeTurn;
    std::shared_ptr<void> turn;
    bool askedForTurn = false;
    bool ended = false; // the call is over: a turn granted now goes straight back

    void sendNext(RemoteCommandControl& control, CallOutcome& outcome) {
        if (sent >= lines)
            return;
        ++sent;
        answers = 0;
        const std::string line = clock::readRequestLine(sent, alone);
        // Stamped before the write: the reading it asks for cannot be older.
        outcome.requestSentNs[sent] = localNowNs();
        if (!control.writeInput(QByteArrayView(line.data(), qsizetype(line.size()))))
            outcome.requestSentNs.erase(sent);
    }

    // The first line, and on a slow link the timer for the others; with a reading turn to take,
    // once it is held.
    void start(std::int64_t roundTripNs, const std::shared_ptr<ReadingLoop>& self,
               const std::shared_ptr<RemoteCommandControl>& control,
               const std::shared_ptr<CallOutcome>& outcome) {
        if (lines == 0)
            return;
        // The turns keep the loops that compete for this machine's CPU (and, on a test fleet's
        // loopback, the servers') few. A loop over a slow path spends its time on the wire:
        // holding it to a turn only leaves a fleet waiting on the network (60 servers behind a
        // 20 ± 5 ms link took 8.2 s with 4 loops at a time, against 1.5 s for one server, and
        // the largest error was no smaller than with all 60 at once). The kernel's least round
        // trip of the TCP path tells a slow link from a busy server, which the exec request's
        // and the keep-alives' round trips cannot: the server's own delay is in them. Below
        // clock::kPacedAloneRoundTripNs the turns still pay: behind a 5 ± 1 ms link, 60 loops
        // at once doubled the median error (0.47 to 1.02 ms) against four at a time.
        if (takeTurn && !askedForTurn &&
            control->pathRoundTripNs() < clock::kPacedAloneRoundTripNs) {
            askedForTurn = true;
            startOnTurn(self, control, outcome);
            return;
        }
        begin(roundTripNs, control, outcome);
    }

    // Waits for the turn (the server's script waits in its `read` meanwhile), then begins with
    // the round trip known by then: the least keep-alive's once one was answered, so that a
    // turn waited for on a busy loop does not make a quick link look slow.
    static QCoro::Task<void> startOnTurn(std::shared_ptr<ReadingLoop> self,
                                         std::shared_ptr<RemoteCommandControl> control,
                                         std::shared_ptr<CallOutcome> outcome) {
        std::shared_ptr<void> turn;
        try {
            turn = co_await self->takeTurn();
        } catch (...) {
            // The run was cancelled before this call's turn: nothing more is read.
            if (!self->ended)
                control->cancel();
            co_return;
        }
        if (self->ended)
            co_return;
        self->turn = std::move(turn);
        self->begin(outcome->roundTripNs, control, outcome);
    }

    // Every tagged reading is in: the timing-sensitive part is over, the turn goes back.
    void finishLines(RemoteCommandControl& control) {
        turn.reset();
        control.endInput();
    }

    void begin(std::int64_t roundTripNs, const std::shared_ptr<RemoteCommandControl>& control,
               const std::shared_ptr<CallOutcome>& outcome) {
        if (roundTripNs >= clock::kPacedRoundTripNs) {
            paced = true;
            lines = clock::kPacedLines;
            // Below clock::kPacedAloneRoundTripNs the round trip is as likely the server's as
            // the network's (a busy server in a fleet on loopback answers its first keep-alive
            // in 5-12 ms): each line gets a keep-alive beside it, the least of whose round
            // trips tells the estimate how short the network's share is, and our ACKs go at
            // once. Over a slow link the lines go alone.
            alone = roundTripNs >= clock::kPacedAloneRoundTripNs;
            if (alone) {
                // Our ACKs of the readings ride on the next line rather than go alone, each of
                // which could hold up a line behind it (sshd sends its small writes at once
                // whether or not we acknowledged the last: it waits for no ACK of ours).
                control->delayAcks();
            }
            timer = std::make_unique<QTimer>();
            timer->setTimerType(Qt::PreciseTimer);
            timer->setInterval(int(std::min<std::int64_t>(roundTripNs / 4 / clock::kNsPerMs, 250)));
            QObject::connect(timer.get(), &QTimer::timeout, [this, control, outcome] {
                // Alone: a link that passes packets in order holds each one behind the slowest
                // packet sent just before it, so every other packet on the way (a keep-alive,
                // its answer) would make the line's sample worse. The round trip then comes
                // from the one keep-alive sent when the command started.
                sendNext(*control, *outcome);
                if (!alone)
                    control->sendKeepAlive();
                if (sent >= lines)
                    timer->stop();
            });
            timer->start();
        }
        sendNext(*control, *outcome);
    }

    void stop() {
        ended = true;
        turn.reset();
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

    void onLines(const std::vector<StampedLine>& all, const std::shared_ptr<ReadingLoop>& self,
                 const std::shared_ptr<RemoteCommandControl>& control,
                 const std::shared_ptr<CallOutcome>& outcome) {
        using K = clock::TaggedLine::Kind;
        for (; seen < all.size(); ++seen) {
            if (lines == 0)
                continue;
            const clock::TaggedLine tag = clock::recogniseLine(all[seen].text);
            if (afterSet && !ready) {
                if (tag.kind == K::Ready) {
                    ready = true;
                    start(outcome->roundTripNs, self, control, outcome);
                } else if (tag.kind == K::End) {
                    // The script ended before its loop (a set that failed).
                    control->endInput();
                }
                continue;
            }
            if (tag.kind != K::Reading || sent == 0)
                continue;
            ++allAnswers;
            if (paced) {
                slowDownToTheServer(all[seen]);
                if (sent >= lines && allAnswers >= 2 * lines)
                    finishLines(*control);
                continue;
            }
            if (++answers < 2)
                continue;
            if (sent < lines)
                sendNext(*control, *outcome);
            else
                finishLines(*control);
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

// Every occurrence of `secret` in `text` becomes "******".
void maskSecret(std::string& text, const ssh::SecretBytes& secret) {
    const std::string_view needle(reinterpret_cast<const char*>(secret.data()), secret.size());
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 6))
        text.replace(at, needle.size(), "******");
}

// One call. `execSent` turns true when the exec request went out: from then on a failure
// leaves the command's outcome unknown. `passwordLines` copies of the password go to the
// command's standard input (a sudo step each); 0 for none.
QCoro::Task<CallOutcome> runCall(ClockTarget target, const ClockProbeOptions& options,
                                 const clock::RemoteScript& script, bool sudo,
                                 std::shared_ptr<bool> execSent, int requestLines,
                                 bool afterSet = false) {
    auto outcome = std::make_shared<CallOutcome>();
    auto lines = std::make_shared<clock::LineAssembler>();
    // What went to sudo's input, kept out of every text made from the server's output below.
    ssh::SecretBytes echoed;
    auto loop = std::make_shared<ReadingLoop>();
    loop->lines = requestLines;
    loop->afterSet = afterSet;
    loop->takeTurn = options.readingTurn;
    outcome->startedNs = localNowNs();
    RemoteCommandOptions remote = options.remote;
    if (remote.timeouts.commandTotal.count() <= 0)
        remote.timeouts.commandTotal = kClockCommandBound;
    if (sudo) {
        // Asked once here, for sudo's stdin; the login then gets the same answer, kept as
        // UTF-8 in wiped memory meanwhile (each answer a fresh text that the driver wipes).
        std::optional<QString> password = co_await target.password();
        remote.standardInput = sudoStandardInput(password, std::max(1, script.passwordLines));
        // Without a password the input's end cannot stand in for the password lines while the
        // input stays open for the reading loop: each step's `read` gets an empty line instead,
        // and its sudo meets the end of its input at once, as it would with no input at all.
        if (!password && requestLines > 0)
            remote.standardInput->assign(std::size_t(script.passwordLines), '\n');
        auto kept = std::make_shared<std::optional<ssh::SecretBytes>>();
        if (password) {
            *kept = secretUtf8(*password);
            wipeText(*password);
            // The password as sudo's input has it: its first line.
            const auto end = std::find(remote.standardInput->begin(), remote.standardInput->end(),
                                       std::uint8_t('\n'));
            echoed.assign(remote.standardInput->begin(), end);
        }
        target.password = [kept] { return yieldSecret(kept); };
    }
    // The loop's request lines follow the password lines on the same input.
    remote.keepInputOpen = requestLines > 0;
    // Small replies must not wait behind Nagle or a delayed ACK.
    remote.lowLatency = true;
    // Each message is stamped with the moment its bytes reached this host (the kernel's
    // receive time, lowLatency), carried over to the realtime clock at the moment it is handed
    // over.
    // The round trip: a keep-alive on this connection when the command starts and after each
    // piece of output (the readings are milliseconds apart, a keep-alive takes a fraction of
    // one), the least of them kept; until one is answered, the exec request's own round trip
    // stands in. Past kMaxClockOutput bytes the call ends: a clock never prints that much.
    // The caller's control, when it gave one, so that its cancel reaches this call too.
    auto control =
        options.remote.control ? options.remote.control : std::make_shared<RemoteCommandControl>();
    auto received = std::make_shared<std::size_t>(0);
    remote.control = control;
    remote.timedOutputSink = [lines, control, received, loop,
                              outcome](QByteArrayView data,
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
        // Paced lines already keep the link busy; a keep-alive per piece would only queue.
        if (!loop->paced)
            control->sendKeepAlive();
        loop->onLines(lines->lines(), loop, control, outcome);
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
    std::function<void()> setSent = afterSet ? options.onSetSent : std::function<void()>();
    remote.debugSink = [forward, execSentAt, outcome, control, execSent, loop,
                        setSent](const QString& line) {
        if (line.startsWith(QLatin1String("sending exec request"))) {
            outcome->execSentNs = localNowNs();
            *execSentAt = steadyNs();
            *execSent = true;
            if (setSent)
                setSent();
        } else if (line.startsWith(QLatin1String("exec request accepted")) && *execSentAt >= 0) {
            if (outcome->roundTripNs < 0)
                outcome->roundTripNs = steadyNs() - *execSentAt;
            if (!loop->afterSet)
                loop->start(outcome->roundTripNs, loop, control, outcome);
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
    loop->stop();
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
    // A server (or a login wrapper) that echoes its input would have the password quoted in
    // an error, and from there in a notice, a log line or the history. Only the lines that are
    // not ours: a tagged line has an exact form, and a short password could be any of its digits.
    if (!echoed.empty())
        for (clock::StampedLine& line : outcome->lines)
            if (clock::recogniseLine(line.text).kind == clock::TaggedLine::Kind::Other)
                maskSecret(line.text, echoed);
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
        c = co_await runCall(target, options, script, out.sudo, execSent, clock::kReadBackReadings,
                             true);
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
    // One line per step, exactly: sudo reads a password only up to its line end, and a line
    // after it would be left on the input, where the reading loop that follows a set reads
    // request lines (it would answer a password line "r1" as if this computer had sent it).
    if (const qsizetype end = utf8.indexOf('\n'); end >= 0) {
        OPENSSL_cleanse(utf8.data() + end, std::size_t(utf8.size() - end));
        utf8.truncate(end);
    }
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
                                           std::make_shared<bool>(false), clock::kProbeReadings);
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
    // To now is a move by −offset, its read-back expected at 0. The aim is taken on the server
    // when its date runs (relative to its own clock), never here: the second login and sudo
    // come in between.
    const std::int64_t deltaNs = -before.offsetNs;
    co_return co_await setServerClockBy(std::move(target), std::move(before), deltaNs,
                                        std::move(options));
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
    out.residualNs = residual->offsetNs;
    out.residualBoundNs = residual->boundNs;
    out.secondsOnly = c.parsed.secondsOnly;
    checkReadBack(out.residualNs - (before.offsetNs + deltaNs), out.secondsOnly);
    co_return out;
}

} // namespace sshclock
