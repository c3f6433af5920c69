/*
 * Runs one server's part of a clock job and turns it into a ClockReport, then prints such reports
 * singly or in target order. A job starts from a blank report whose JSON keys are already present,
 * is filled in by the reading and then by the set, and ends in a success or in a failure that
 * keeps what was measured. The password and the passphrase are each held in shared state that is
 * read at the first ask and reused by later asks, with turns keeping concurrent coroutines from
 * reading standard input together. For a set, validateSetText must have filled job.setValue before
 * runClockJob starts, because the value is dereferenced there without a check.
 */
#include "clock_target_job.h"

#include <cstdio>
#include <memory>

#include <pwd.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "fingerprint.h"
#include "fleet_scheduler.h"
#include "password_line.h"
#include "ssh_errors.h"

namespace sshclock::timetool {

namespace {

using clock::kNsPerMs;

// Flushes after each line, so that a reader on a pipe sees a result as soon as it is printed and
// not when a buffer fills.
void printLine(const QString& line, std::FILE* to) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, std::size_t(utf8.size()), to);
    std::fputc('\n', to);
    std::fflush(to);
}

double toMs(std::int64_t ns) {
    return double(ns) / double(kNsPerMs);
}

// Zero takes the plus sign, so the text starts with a sign whatever the value.
QString signedMs(std::int64_t ns) {
    return (ns < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
           QString::fromStdString(clock::millisText(ns, 3));
}

// A bound (the half-width around a value within which the truth provably lies), rounded up to
// the microsecond; null / "unknown" when there is none.
QJsonValue boundMs(std::int64_t ns) {
    // A negative count marks a missing bound. Otherwise the rounded text is parsed back to a
    // number, so JSON carries the same rounded figure that boundText prints.
    return ns < 0 ? QJsonValue()
                  : QJsonValue(QString::fromStdString(clock::boundMillisText(ns, 3)).toDouble());
}

QString boundText(std::int64_t ns) {
    return ns < 0 ? QStringLiteral("unknown")
                  : QString::fromStdString(clock::boundMillisText(ns, 3));
}

QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The password, asked by the one reader at the first ask; `turn` lets one read run while the
// other targets' asks wait for its answer, however long a person takes to type it (no lease).
// Kept as UTF-8 in wiped memory; each ask gets a fresh text, which the driver wipes once it has
// the bytes.
struct SharedPassword {
    QString prompt;
    // True once a read has finished, even one that found no line; together with an empty utf8 it
    // means there is no password to hand out, and nobody asks again.
    bool read = false;
    std::optional<ssh::SecretBytes> utf8;
    std::shared_ptr<fleet::ReadingTurns> turn =
        std::make_shared<fleet::ReadingTurns>(1, std::chrono::milliseconds(0));
};

// Set when standard input held no password line (or was closed): a refused login then says so.
bool passwordMissing = false;

// The one place the tool reads the password: on a terminal after the prompt with echo off,
// else the stdin line.
QCoro::Task<std::optional<QString>> readThePassword(QString prompt) {
    std::optional<QString> line = co_await tools::promptSecret(std::move(prompt));
    // Recorded at the read because the refused login surfaces later, in runClockJob's last catch,
    // which passes this flag on when it words the error.
    passwordMissing = !line;
    co_return line;
}

// Takes the state by value, so the coroutine's own reference keeps it alive across suspensions
// even if the source that started it is gone.
QCoro::Task<std::optional<QString>> sharedPassword(std::shared_ptr<SharedPassword> s) {
    // Held until this coroutine finishes. Targets that ask during the read wait here, then find
    // `read` set and skip the prompt.
    const std::shared_ptr<void> held = co_await s->turn->take();
    if (!s->read) {
        std::optional<QString> typed = co_await readThePassword(s->prompt);
        // Set only after the read has returned: if it throws, the flag stays false and the next
        // ask tries again.
        s->read = true;
        if (typed) {
            s->utf8 = secretUtf8(*typed);
            // The typed text is a second copy of the secret, so it is wiped as soon as the bytes
            // are stored.
            wipeText(*typed);
        }
    }
    if (!s->utf8)
        co_return std::nullopt;
    co_return QString::fromUtf8(reinterpret_cast<const char*>(s->utf8->data()),
                                qsizetype(s->utf8->size()));
}

// One answer serves the whole run, whichever key file asks, so encrypted keys used together have
// to share a passphrase.
struct SharedPassphrase {
    PasswordSource password;
    bool read = false;
    std::optional<QString> value;
    std::shared_ptr<fleet::ReadingTurns> turn = std::make_shared<fleet::ReadingTurns>(1);
};

QCoro::Task<std::optional<QString>> sharedPassphrase(std::shared_ptr<SharedPassphrase> s,
                                                     QString keyFile) {
    // Line 1 first: the password source reads it once, whoever asks.
    if (s->password)
        co_await s->password();
    const std::shared_ptr<void> held = co_await s->turn->take();
    if (!s->read) {
        // The prompt names the key file that asked first; later asks for other files get the
        // stored value without a prompt.
        s->value = co_await tools::promptSecret(QStringLiteral("Enter passphrase for key '") +
                                                keyFile + QStringLiteral("': "));
        // Also set when no line came, so an absent passphrase is remembered as absent and not
        // asked for again.
        s->read = true;
    }
    std::optional<QString> phrase = s->value;
    co_return phrase;
}

} // namespace

// Nothing is read here. The lambda holds the state by shared pointer, so copies of the source
// still lead to a single read.
PassphraseSource sharedPassphraseSource(PasswordSource password) {
    auto s = std::make_shared<SharedPassphrase>();
    s->password = std::move(password);
    return [s](QString keyFile) { return sharedPassphrase(s, std::move(keyFile)); };
}

void printOut(const QString& line) {
    printLine(line, stdout);
}

void printErr(const QString& line) {
    printLine(line, stderr);
}

QString actionName(ClockAction a) {
    switch (a) {
    case ClockAction::Show:
        return QStringLiteral("show");
    case ClockAction::Now:
        return QStringLiteral("now");
    case ClockAction::Set:
        return QStringLiteral("set");
    }
    return {};
}

// Takes the action as text because a wrong word must be reportable too; such a word gets the
// common keys but no residual, sudo or steps.
ClockReport blankReport(const QString& actionText, const QString& user, bool hwclock) {
    ClockReport r;
    r.json = QJsonObject{{"ok", false},
                         {"action", actionText},
                         {"offset_ms", QJsonValue::Null},
                         {"offset_bound_ms", QJsonValue::Null},
                         {"round_trip_ms", QJsonValue::Null},
                         {"zone", QJsonValue::Null},
                         {"ntp", QJsonValue::Null}};
    if (actionText == QLatin1String("now") || actionText == QLatin1String("set")) {
        r.json["residual_ms"] = QJsonValue::Null;
        r.json["residual_bound_ms"] = QJsonValue::Null;
        r.json["sudo"] = clock::needsSudo(user.toStdString());
        // The steps start as not run and not ok, so a failure before connecting already prints a
        // truthful list. The hwclock entry appears only when it was asked for.
        QJsonArray steps{QJsonObject{{"step", "date"}, {"ran", false}, {"ok", false}}};
        if (hwclock)
            steps.append(QJsonObject{{"step", "hwclock"},
                                     {"ran", false},
                                     {"ok", false},
                                     {"status", QJsonValue::Null},
                                     {"message", QJsonValue::Null}});
        r.json["steps"] = steps;
    }
    return r;
}

// Returns an empty string for success, so callers test the text itself. Call it before
// runClockJob, which relies on job.setValue for a set.
QString validateSetText(ClockJob& job, ClockReport& report) {
    if (job.action != ClockAction::Set)
        return {};
    // The set text reaches a shell on the server, often as root: only a date-time goes, and
    // only as this program writes it again.
    job.setValue = clock::parseDateTimeText(job.setText.toStdString());
    if (!job.setValue)
        return QString::fromStdString(
            DateTimeTextError(
                "not a date-time of the form \"YYYY-MM-DD HH:MM:SS[.fff]\"; nothing was sent")
                .text());
    // Reports the rewritten form and not the user's typing, so the output shows the text as the
    // program understood it.
    report.json["set_text"] = QString::fromStdString(clock::formatDateTimeText(*job.setValue));
    return {};
}

// The parameters are taken by value because they must outlive the caller's statement: the
// coroutine uses them again after each suspension.
QCoro::Task<ClockReport> runClockJob(ClockTarget target, ClockJob job, ClockProbeOptions options) {
    ClockReport report = blankReport(actionName(job.action), target.username, options.hwclock);
    if (job.setValue)
        report.json["set_text"] = QString::fromStdString(clock::formatDateTimeText(*job.setValue));
    // What ran and how each part ended; filled in as the set goes.
    QJsonObject dateStep{{"step", "date"}, {"ran", false}, {"ok", false}};
    QJsonObject hwclockStep{{"step", "hwclock"},
                            {"ran", false},
                            {"ok", false},
                            {"status", QJsonValue::Null},
                            {"message", QJsonValue::Null}};
    // Json objects are stored as copies, so changes to dateStep or hwclockStep reach the report
    // only when this runs again. Both the success path and `fail` call it after their last change.
    auto noteSteps = [&] {
        if (!job.sets())
            return;
        QJsonArray steps{dateStep};
        if (options.hwclock)
            steps.append(hwclockStep);
        report.json["steps"] = steps;
    };
    // Overwrites only the outcome fields, so an offset read earlier stays in the JSON. It may also
    // run after the report was marked ok, as it does for a failed hardware clock step.
    auto fail = [&](const QString& error) {
        noteSteps();
        report.ok = false;
        report.error = error;
        report.json["ok"] = false;
        report.json["error"] = error;
    };
    try {
        // Stays empty for show, which is how the code below tells a plain reading from a set.
        std::optional<ClockSetResult> set;
        // This reading is also an input to the set calls, so it has to finish before either of
        // them starts.
        const ClockReading before = co_await readServerClock(target, options);
        // The reading before the set is reported even when the set then fails.
        report.json["offset_ms"] = toMs(before.offsetNs);
        report.json["offset_bound_ms"] = boundMs(before.offsetBoundNs);
        report.json["round_trip_ms"] =
            before.roundTripNs >= 0 ? QJsonValue(toMs(before.roundTripNs)) : QJsonValue();
        report.json["zone"] = before.zone.isEmpty() ? QJsonValue() : QJsonValue(before.zone);
        report.json["ntp"] = before.ntp ? QJsonValue(*before.ntp) : QJsonValue();
        // Written now so that a set that fails still reports the precision of the first reading; a
        // successful run replaces it below.
        report.json["seconds_only"] = before.secondsOnly;
        // The set call ran once the reading is in; until it returns, date's part is unknown.
        if (job.sets())
            dateStep["ran"] = true;
        if (job.action == ClockAction::Now)
            set = co_await setServerClockToNow(target, before, options);
        else if (job.action == ClockAction::Set)
            set = co_await setServerClockTo(target, before, *job.setValue, options);
        if (set) {
            report.json["residual_ms"] = toMs(set->residualNs);
            report.json["residual_bound_ms"] = boundMs(set->residualBoundNs);
            dateStep["ok"] = true;
            // Whole seconds for a date that sets no fraction: the text actually sent.
            if (!set->setText.isEmpty())
                report.json["set_text"] = set->setText;
            // Absent when the set carries no hardware clock outcome; hwclockStep then keeps its
            // initial "not run" values.
            if (set->hwclock) {
                const clock::HwclockOutcome& h = *set->hwclock;
                hwclockStep["ran"] = h.ran;
                hwclockStep["ok"] = h.ok();
                hwclockStep["status"] = h.status ? QJsonValue(*h.status) : QJsonValue();
                hwclockStep["message"] = h.firstLine.empty()
                                             ? QJsonValue()
                                             : QJsonValue(QString::fromStdString(h.firstLine));
            }
        }
        noteSteps();
        // One coarse reading is enough to mark the report: a fine first reading followed by a
        // read-back to the second gives true.
        report.json["seconds_only"] = before.secondsOnly || (set && set->secondsOnly);
        // Provisional: a hardware clock step that failed turns this back to false at the end of
        // the try block.
        report.json["ok"] = true;
        report.ok = true;
        report.lines << QStringLiteral("offset_ms: ") + signedMs(before.offsetNs) +
                            (before.secondsOnly ? QStringLiteral(" (read to the second)")
                                                : QString());
        report.lines << QStringLiteral("offset_bound_ms: ") + boundText(before.offsetBoundNs);
        report.lines << QStringLiteral("round_trip_ms: ") +
                            (before.roundTripNs >= 0
                                 ? QString::fromStdString(clock::millisText(before.roundTripNs, 3))
                                 : QStringLiteral("unknown"));
        report.lines << QStringLiteral("zone: ") +
                            (before.zone.isEmpty() ? QStringLiteral("unknown") : before.zone);
        report.lines << QStringLiteral("ntp: ") +
                            (before.ntp
                                 ? (*before.ntp ? QStringLiteral("on") : QStringLiteral("off"))
                                 : QStringLiteral("unknown"));
        // This note follows the reading before the set, while the residual's note follows the
        // set's own result, so one can appear without the other.
        if (set && !set->setText.isEmpty())
            report.lines << QStringLiteral("set_text: ") + set->setText +
                                (before.secondsOnly ? QStringLiteral(" (to the second)")
                                                    : QString());
        if (set) {
            report.lines << QStringLiteral("residual_ms: ") + signedMs(set->residualNs) +
                                (set->secondsOnly ? QStringLiteral(" (read to the second)")
                                                  : QString());
            report.lines << QStringLiteral("residual_bound_ms: ") + boundText(set->residualBoundNs);
        }
        if (set && set->hwclock)
            report.lines << QStringLiteral("hwclock: ") +
                                (set->hwclock->ok() ? QStringLiteral("written")
                                                    : QStringLiteral("not written: ") +
                                                          QString::fromStdString(
                                                              clock::hwclockReason(*set->hwclock)));
        // A step that was asked for and failed fails the run, though the clock was set.
        if (set && set->hwclock && !set->hwclock->ok())
            fail(QString::fromStdString(
                Error("HwclockError", clock::hwclockFailureText(*set->hwclock)).text()));
    } catch (const OutcomeUnknownError& e) {
        // The set was sent; whether it ran is not known, nor whether the hardware clock step
        // after it did.
        dateStep["ok"] = QJsonValue::Null;
        // Null here means "not known", as distinct from false for "failed"; "ran" keeps the true
        // it was given before the set call.
        dateStep["outcome_unknown"] = true;
        hwclockStep["ran"] = QJsonValue::Null;
        hwclockStep["ok"] = QJsonValue::Null;
        hwclockStep["outcome_unknown"] = true;
        fail(QString::fromUtf8(e.what()));
    } catch (const SudoError& e) {
        // sudo refused before date could run.
        dateStep["ran"] = false;
        dateStep["sudo_refused"] = true;
        fail(QString::fromUtf8(e.what()));
    } catch (const ssh::HostKeyChangedError& e) {
        // OpenSSH's kind of warning first, as sshclock-exec prints it.
        report.warning = QString::fromStdString(ssh::hostKeyChangedWarning(e.change()))
                             .chopped(1)
                             .split(QLatin1Char('\n'));
        fail(QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        // Must stay the last handler: the specific ones above correct the step fields first, and a
        // std::exception handler placed earlier would catch the types derived from it.
        fail(tools::failureLine(e, passwordMissing));
    }
    co_return report;
}

void printOriginal(const ClockReport& report, bool json) {
    // The text lines are printed only for a success. A run whose clock was set but whose hardware
    // clock step failed has lines too, yet prints just its error here.
    if (report.ok) {
        if (json)
            printOut(compact(report.json));
        else
            for (const QString& line : report.lines)
                printOut(line);
        return;
    }
    if (!report.warning.isEmpty())
        printErr(report.warning.join(QLatin1Char('\n')));
    if (json)
        printOut(compact(report.json));
    printErr(report.error);
}

// Works on its own copy, so the caller's blank report stays unchanged.
void printReportFailure(ClockReport report, const QString& error, bool json) {
    report.ok = false;
    report.error = error;
    report.json["ok"] = false;
    report.json["error"] = error;
    printOriginal(report, json);
}

// Needs at least one login, since front() on an empty list is undefined. Duplicates are dropped
// before counting: a@h, a@h and b@h give "password for 2 servers (a@h and 1 more): ", while a@h
// twice gives the single-login prompt.
QString passwordPrompt(const QStringList& logins) {
    QStringList distinct = logins;
    distinct.removeDuplicates();
    if (distinct.size() == 1)
        return distinct.front() + QStringLiteral("'s password: ");
    return QStringLiteral("password for %1 servers (%2 and %3 more): ")
        .arg(distinct.size())
        .arg(distinct.front())
        .arg(distinct.size() - 1);
}

// Creating the source does not prompt; the read waits until a login first calls it, so a run that
// gets by without a password never asks.
PasswordSource sharedPasswordSource(QString prompt) {
    auto s = std::make_shared<SharedPassword>();
    s->prompt = std::move(prompt);
    return [s] { return sharedPassword(s); };
}

// The name is copied into the returned string because getpwuid's record may be overwritten by a
// later call. Without an account entry USER is used, and the result is empty if that is unset too.
std::string localUserName() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name)
        return pw->pw_name;
    const QByteArray user = qgetenv("USER");
    return user.toStdString();
}

// Call once per index, since each call counts towards the ok or failed total on arrival, before
// anything is printed. With three targets arriving as 2, 0, 1, the first call prints nothing, the
// second prints 0, and the third prints 1 and then 2.
void InOrderPrinter::add(std::size_t index, const fleet::FleetTarget& target, ClockReport report) {
    if (index >= _reports.size())
        return;
    (report.ok ? _ok : _failed)++;
    _reports[index] = Entry{target, std::move(report)};
    // Stops at the first gap. Everything below _next is already printed, so a later arrival at
    // _next also releases the finished reports waiting behind it.
    while (_next < _reports.size() && _reports[_next]) {
        const Entry& e = *_reports[_next];
        const QString label = QString::fromStdString(e.target.label);
        for (const QString& w : e.report.warning)
            printErr(label + QStringLiteral(": ") + w);
        if (_json) {
            // A copy takes the target's identity keys, leaving the stored report in the
            // single-server form.
            QJsonObject o = e.report.json;
            o["target"] = label;
            o["host"] = QString::fromStdString(e.target.host);
            o["port"] = e.target.port;
            o["user"] = QString::fromStdString(e.target.user);
            printOut(compact(o));
        } else {
            QStringList parts = e.report.lines;
            if (!e.report.ok) {
                // What was read before the failure, then the error.
                const QJsonValue offset = e.report.json.value(QStringLiteral("offset_ms"));
                parts.clear();
                // The offset is null until a reading succeeds, so a target that could not be
                // reached shows only its error. A stored 1.5 becomes 1500000 ns and prints as
                // "offset_ms: +1.500".
                if (offset.isDouble())
                    parts << QStringLiteral("offset_ms: ") +
                                 signedMs(std::int64_t(offset.toDouble() * double(kNsPerMs)));
                parts << QStringLiteral("error: ") + e.report.error;
            }
            printOut(label + QStringLiteral(": ") + parts.join(QStringLiteral(", ")));
        }
        // Frees the report early, which matters in a large fleet. It must come last in the loop,
        // because `e` refers into this slot.
        _reports[_next].reset();
        ++_next;
    }
}

} // namespace sshclock::timetool
