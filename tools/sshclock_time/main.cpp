// sshclock-time [--known-hosts FILE] [--json] [--hwclock] HOST PORT USER show|now|set
// "YYYY-MM-DD HH:MM:SS[.fff]"
//
// The server's clock against this computer's, through the clock probe the home screen uses,
// sharing the app's known_hosts (same organisation and application name). The password is one
// line on stdin (its line end removed), read once, when the server first asks for it.
//   show  prints the offset (server − local), the round trip, the server's zone and NTP
//   now   sets the server's clock to this computer's and prints the residual read back after
//   set   runs `date -s "TEXT"` (TEXT parsed and written again in the date-time text form
//         before anything is sent; anything else is refused before connecting) and prints
//         the residual: server − (the time set + the time elapsed since the set)
// For a USER other than root, now and set run `date` through `sudo -S -p ''` with the same
// password line on the command's standard input (sudo's refusals: SudoError, in plain words).
// --hwclock: after a set that succeeded, `hwclock --systohc` too (through sudo likewise); a
// failure there does not fail the run (the system time was set), it is reported.
// --json prints one object on stdout: ok, action, offset_ms, offset_bound_ms, round_trip_ms,
// zone, ntp, seconds_only, and residual_ms and residual_bound_ms after now/set (set_text after
// set); error when not ok. A bound is the half-width around the value in which the truth
// provably lies (from causality alone: any path asymmetry is inside it), null when unknown. After
// now/set also "sudo" (the set went through sudo) and "steps": what ran and how each part
// ended, [{"step": "date", "ran": bool, "ok": bool, "sudo_refused": true when sudo would not
// run it}, {"step": "hwclock", "ran": bool, "ok": bool, "status": N or null, "message":
// hwclock's first line}] (hwclock only with --hwclock).
// Exit 0 when the clock was read (and, for now/set, set and confirmed), 1 otherwise with the
// error text as the last stderr line; a changed host key is described before it the way
// OpenSSH does (both fingerprints, the recorded key's file and line, the removal command).

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include "clock_probe.h"
#include "error.h"
#include "fingerprint.h"
#include "int_reader.h"
#include "password_line.h"
#include "ssh_errors.h"
#include "version.h"

namespace {

using sshclock::clock::kNsPerMs;

void printErr(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, std::size_t(utf8.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void printOut(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, std::size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

constexpr const char* kUsage =
    "usage: sshclock-time [--known-hosts FILE] [--json] [--hwclock] HOST "
    "PORT USER show|now|set \"YYYY-MM-DD HH:MM:SS[.fff]\"";

constexpr const char* kHelp =
    "Reads, or sets, the clock of a server over SSH. The password is read as one line from\n"
    "standard input; the known-host store is the app's own unless --known-hosts names a file.\n"
    "\n"
    "  show             the server's offset from this computer, the round trip and its zone\n"
    "  now              sets the server's clock to this computer's, then reads it back\n"
    "  set TEXT         sets the server's clock to TEXT, read in the server's zone\n"
    "\n"
    "  --json           one JSON object on standard output\n"
    "  --hwclock        after a successful set, also write the hardware clock\n"
    "  --known-hosts F  the known_hosts file to use\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Exit status 0 when the clock was read (and, for now and set, set and confirmed), else 1\n"
    "with the error as the last line on standard error.";

// The password for every call of this run: read from stdin at the first ask, then kept. (A free
// coroutine: a capturing coroutine lambda would read its captures through a closure that the
// caller may have moved or destroyed by the time it resumes.)
QCoro::Task<std::optional<QString>>
cachedPassword(std::shared_ptr<std::optional<std::optional<QString>>> cached) {
    if (!*cached)
        *cached = co_await sshclock::tools::readPasswordLine();
    // A copy: the task's result is moved out by its awaiter.
    std::optional<QString> password = **cached;
    co_return password;
}

double toMs(std::int64_t ns) {
    return double(ns) / double(kNsPerMs);
}

// A bound, rounded up to the microsecond; none when unknown.
QJsonValue boundMs(std::int64_t ns) {
    return ns < 0 ? QJsonValue()
                  : QJsonValue(
                        QString::fromStdString(sshclock::clock::boundMillisText(ns, 3)).toDouble());
}

QString boundText(std::int64_t ns) {
    return ns < 0 ? QStringLiteral("unknown")
                  : QString::fromStdString(sshclock::clock::boundMillisText(ns, 3));
}

QString signedMs(std::int64_t ns) {
    return (ns < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
           QString::fromStdString(sshclock::clock::millisText(ns, 3));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("sshclock"));
    QCoreApplication::setApplicationName(QStringLiteral("sshclock"));

    bool json = false;
    bool hwclock = false;
    QString knownHosts;
    QStringList positional;
    const QStringList args = QCoreApplication::arguments().mid(1);
    QString usageProblem;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (!positional.isEmpty() || !a.startsWith(QStringLiteral("--"))) {
            positional << a;
        } else if (a == QStringLiteral("--")) {
            positional << args.mid(i + 1);
            break;
        } else if (a == QStringLiteral("--help")) {
            printOut(QString::fromUtf8(kUsage) + QStringLiteral("\n\n") + QString::fromUtf8(kHelp));
            return 0;
        } else if (a == QStringLiteral("--version")) {
            printOut(QStringLiteral("sshclock-time " SSHCLOCK_VERSION));
            return 0;
        } else if (a == QStringLiteral("--json")) {
            json = true;
        } else if (a == QStringLiteral("--hwclock")) {
            hwclock = true;
        } else if (a == QStringLiteral("--known-hosts")) {
            if (++i >= args.size()) {
                usageProblem = QStringLiteral("--known-hosts needs a file");
                break;
            }
            knownHosts = args[i];
        } else {
            usageProblem = QStringLiteral("unknown option: ") + a;
            break;
        }
    }
    QString action = positional.size() >= 4 ? positional[3] : QString();
    if (usageProblem.isEmpty()) {
        if (positional.size() < 4)
            usageProblem = QStringLiteral("expected HOST PORT USER show|now|set");
        else if (action != QLatin1String("show") && action != QLatin1String("now") &&
                 action != QLatin1String("set"))
            usageProblem = QStringLiteral("unknown action: ") + action;
        else if (action == QLatin1String("set") && positional.size() != 5)
            usageProblem = QStringLiteral("set needs one date-time: \"YYYY-MM-DD HH:MM:SS[.fff]\"");
        else if (action != QLatin1String("set") && positional.size() != 4)
            usageProblem = action + QStringLiteral(" takes no further argument");
    }

    QJsonObject report{{"ok", false},
                       {"action", action},
                       {"offset_ms", QJsonValue::Null},
                       {"offset_bound_ms", QJsonValue::Null},
                       {"round_trip_ms", QJsonValue::Null},
                       {"zone", QJsonValue::Null},
                       {"ntp", QJsonValue::Null}};
    const bool sets = action == QLatin1String("now") || action == QLatin1String("set");
    if (sets) {
        report["residual_ms"] = QJsonValue::Null;
        report["residual_bound_ms"] = QJsonValue::Null;
        report["sudo"] = sshclock::clock::needsSudo(
            (positional.size() >= 3 ? positional[2] : QString()).toStdString());
    }
    // What ran and how each part ended; filled in as the set goes.
    QJsonObject dateStep{{"step", "date"}, {"ran", false}, {"ok", false}};
    QJsonObject hwclockStep{{"step", "hwclock"},
                            {"ran", false},
                            {"ok", false},
                            {"status", QJsonValue::Null},
                            {"message", QJsonValue::Null}};
    auto noteSteps = [&] {
        if (!sets)
            return;
        QJsonArray steps{dateStep};
        if (hwclock)
            steps.append(hwclockStep);
        report["steps"] = steps;
    };
    auto fail = [&](const QString& error) {
        noteSteps();
        report["ok"] = false;
        report["error"] = error;
        if (json)
            printOut(QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)));
        printErr(error);
        return 1;
    };
    if (!usageProblem.isEmpty()) {
        printErr(QString::fromLatin1(kUsage));
        return fail(
            QString::fromStdString(sshclock::FormatException(usageProblem.toStdString()).text()));
    }

    // The set text reaches a shell on the server, often as root: only a date-time goes, and
    // only as this program writes it again.
    std::optional<sshclock::clock::CivilDateTime> setValue;
    if (action == QLatin1String("set")) {
        setValue = sshclock::clock::parseDateTimeText(positional[4].toStdString());
        if (!setValue)
            return fail(QString::fromStdString(
                sshclock::DateTimeTextError(
                    "not a date-time of the form \"YYYY-MM-DD HH:MM:SS[.fff]\"; nothing was sent")
                    .text()));
        report["set_text"] = QString::fromStdString(sshclock::clock::formatDateTimeText(*setValue));
    }

    auto noteReading = [&](const sshclock::ClockReading& r) {
        report["offset_ms"] = toMs(r.offsetNs);
        report["offset_bound_ms"] = boundMs(r.offsetBoundNs);
        report["round_trip_ms"] =
            r.roundTripNs >= 0 ? QJsonValue(toMs(r.roundTripNs)) : QJsonValue();
        report["zone"] = r.zone.isEmpty() ? QJsonValue() : QJsonValue(r.zone);
        report["ntp"] = r.ntp ? QJsonValue(*r.ntp) : QJsonValue();
        report["seconds_only"] = r.secondsOnly;
    };

    int exitCode = 1;
    auto run = [&]() -> QCoro::Task<void> {
        std::optional<sshclock::ClockReading> before;
        try {
            sshclock::ClockTarget target;
            target.host = positional[0];
            target.port = sshclock::parseInteger(positional[1]);
            target.username = positional[2];
            // Read once, handed to every call of this run (show makes one, now and set two).
            auto cached = std::make_shared<std::optional<std::optional<QString>>>();
            target.password = [cached] { return cachedPassword(cached); };
            sshclock::ClockProbeOptions options;
            options.remote.knownHostsPath = knownHosts;
            options.remote.debug = false;
            options.remote.trace = false;
            options.hwclock = hwclock;

            std::optional<sshclock::ClockSetResult> set;
            before = co_await sshclock::readServerClock(target, options);
            // The reading before the set is reported even when the set then fails.
            noteReading(*before);
            // The set call ran once the reading is in; until it returns, date's part is unknown.
            if (sets)
                dateStep["ran"] = true;
            if (action == QLatin1String("now"))
                set = co_await sshclock::setServerClockToNow(target, *before, options);
            else if (action == QLatin1String("set"))
                set = co_await sshclock::setServerClockTo(target, *before, *setValue, options);
            if (set) {
                report["residual_ms"] = toMs(set->residualNs);
                report["residual_bound_ms"] = boundMs(set->residualBoundNs);
                dateStep["ok"] = true;
                if (set->hwclock) {
                    const sshclock::clock::HwclockOutcome& h = *set->hwclock;
                    hwclockStep["ran"] = h.ran;
                    hwclockStep["ok"] = h.ok();
                    hwclockStep["status"] = h.status ? QJsonValue(*h.status) : QJsonValue();
                    hwclockStep["message"] = h.firstLine.empty()
                                                 ? QJsonValue()
                                                 : QJsonValue(QString::fromStdString(h.firstLine));
                }
            }
            noteSteps();
            report["seconds_only"] = before->secondsOnly || (set && set->secondsOnly);
            report["ok"] = true;
            if (json) {
                printOut(QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)));
            } else {
                printOut(
                    QStringLiteral("offset_ms: ") + signedMs(before->offsetNs) +
                    (before->secondsOnly ? QStringLiteral(" (read to the second)") : QString()));
                printOut(QStringLiteral("offset_bound_ms: ") + boundText(before->offsetBoundNs));
                printOut(QStringLiteral("round_trip_ms: ") +
                         (before->roundTripNs >= 0
                              ? QString::fromStdString(
                                    sshclock::clock::millisText(before->roundTripNs, 3))
                              : QStringLiteral("unknown")));
                printOut(QStringLiteral("zone: ") +
                         (before->zone.isEmpty() ? QStringLiteral("unknown") : before->zone));
                printOut(QStringLiteral("ntp: ") +
                         (before->ntp
                              ? (*before->ntp ? QStringLiteral("on") : QStringLiteral("off"))
                              : QStringLiteral("unknown")));
                if (set) {
                    printOut(QStringLiteral("residual_ms: ") + signedMs(set->residualNs));
                    printOut(QStringLiteral("residual_bound_ms: ") +
                             boundText(set->residualBoundNs));
                }
                if (set && set->hwclock)
                    printOut(QStringLiteral("hwclock: ") +
                             (set->hwclock->ok()
                                  ? QStringLiteral("written")
                                  : QStringLiteral("not written: ") +
                                        QString::fromStdString(
                                            sshclock::clock::hwclockReason(*set->hwclock))));
            }
            exitCode = 0;
        } catch (const sshclock::SudoError& e) {
            // sudo refused before date could run.
            dateStep["ran"] = false;
            dateStep["sudo_refused"] = true;
            exitCode = fail(QString::fromUtf8(e.what()));
        } catch (const sshclock::ssh::HostKeyChangedError& e) {
            // OpenSSH's kind of warning first, as sshclock-exec prints it; the last line
            // stays the error text.
            printErr(QString::fromStdString(sshclock::ssh::hostKeyChangedWarning(e.change()))
                         .chopped(1));
            exitCode = fail(QString::fromUtf8(e.what()));
        } catch (const std::exception& e) {
            exitCode = fail(QString::fromUtf8(e.what()));
        }
        QCoreApplication::exit(exitCode);
    };
    QTimer::singleShot(0, &app, [&] { run(); });
    app.exec();
    return exitCode;
}
