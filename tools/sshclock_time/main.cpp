// sshclock-time: the server's clock from a shell, for one server or a fleet.
//
//   sshclock-time [--known-hosts FILE] [--json] [--hwclock] [-i FILE]... [--agent] HOST PORT USER
//                 show|now|set TEXT
//   sshclock-time [OPTIONS] show|now|set TEXT TARGET...        (see the man page)
//
// The first form is the original one and prints what it always printed. The second takes
// targets ([USER@]HOST[:PORT], [V6]:PORT, Host aliases of the OpenSSH client configuration) and
// the hosts of an Ansible inventory's JSON, runs them through the fleet scheduler on this one
// event loop, and prints one line (or one JSON object) per target in the order given, each as
// soon as it and every target before it are done, then "N ok, M failed" on stderr.
//
// Each target goes through the clock probe the home screen uses (clock_target_job.h):
//   show  prints the offset (server − local), the round trip, the server's zone and NTP
//   now   sets the server's clock to this computer's and prints the residual read back after
//   set   runs `date -s "TEXT"` (TEXT parsed and written again in the date-time text form
//         before anything is sent; anything else is refused before connecting)
// The password is one line on stdin, read once at the first ask, for every target. -i /
// --identity and --agent log in with keys first (tools/common/login_arguments.h), in the fleet
// form after each target's own IdentityFile lines that name a file; an encrypted key's
// passphrase is the second line on stdin.
// Exit 0 when every target succeeded, 1 when any failed, 2 for wrong arguments.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include "clock_target_job.h"
#include "error.h"
#include "fleet_inventory.h"
#include "fleet_scheduler.h"
#include "fleet_target.h"
#include "int_reader.h"
#include "login_arguments.h"
#include "password_line.h"
#include "port_text.h"
#include "version.h"

namespace {

using namespace sshclock::timetool;
namespace fleet = sshclock::fleet;

constexpr int kUsageExit = 2;

constexpr const char* kUsage =
    "usage: sshclock-time [--known-hosts FILE] [--json] [--hwclock] [-i FILE]... [--agent] HOST "
    "PORT USER show|now|set \"YYYY-MM-DD HH:MM:SS[.fff]\"\n"
    "       sshclock-time [OPTIONS] show|now|set \"YYYY-MM-DD HH:MM:SS[.fff]\" TARGET...";

constexpr const char* kHelp =
    "Reads, or sets, the clock of one server or of many over SSH. The password is read as one\n"
    "line from standard input and serves every target; the known-host store is the app's own\n"
    "unless --known-hosts names a file.\n"
    "\n"
    "  show             the server's offset from this computer, the round trip and its zone\n"
    "  now              sets the server's clock to this computer's, then reads it back\n"
    "  set TEXT         sets the server's clock to TEXT, read in the server's zone\n"
    "\n"
    "A TARGET is [USER@]HOST[:PORT], [IPV6-ADDRESS]:PORT or a Host alias of the OpenSSH\n"
    "client configuration.\n"
    "\n"
    "  --json           one JSON object per target on standard output (JSON Lines)\n"
    "  --hwclock        after a successful set, also write the hardware clock\n"
    "  --known-hosts F  the known_hosts file to use\n"
    "  -F FILE          the OpenSSH client configuration (default ~/.ssh/config, if any)\n"
    "  --inventory F    the targets of an Ansible inventory: the JSON that\n"
    "                   `ansible-inventory -i INVENTORY --list` prints\n"
    "  --limit NAME     only the inventory's group or host NAME (repeatable)\n"
    "  --parallel N     at most N servers in flight (default: all, at most 64)\n"
    "  -i FILE, --identity FILE, --agent   key logins (below)\n"
    "  -h, --help       this text\n"
    "  -v, --version    the version\n"
    "\n"
    "Exit status 0 when every target succeeded, 1 when any failed (each failure on its own\n"
    "line), 2 for wrong arguments.";

struct Arguments {
    bool json = false;
    bool hwclock = false;
    QString knownHosts;
    std::optional<QString> configFile;
    std::optional<QString> inventory;
    std::vector<std::string> limits;
    std::optional<int> parallel;
    bool fleetOnly = false; // an option the original form does not take was given
    QStringList positional;
    QString problem;
    bool help = false, version = false;
    sshclock::tools::LoginArguments login;
};

Arguments parseArguments(const QStringList& args) {
    Arguments a;
    auto value = [&](qsizetype& i, const QString& name) -> std::optional<QString> {
        if (++i >= args.size()) {
            a.problem = name + QStringLiteral(" needs a value");
            return std::nullopt;
        }
        return args[i];
    };
    for (qsizetype i = 0; i < args.size() && a.problem.isEmpty(); ++i) {
        const QString& s = args[i];
        if (a.positional.isEmpty() &&
            sshclock::tools::takeLoginArgument(args, i, a.login, a.problem))
            continue;
        if (!a.positional.isEmpty() || !s.startsWith(QLatin1Char('-')) ||
            s == QStringLiteral("-")) {
            a.positional << s;
        } else if (s == QStringLiteral("--")) {
            a.positional << args.mid(i + 1);
            break;
        } else if (s == QStringLiteral("--help") || s == QStringLiteral("-h")) {
            a.help = true;
        } else if (s == QStringLiteral("--version") || s == QStringLiteral("-v")) {
            a.version = true;
        } else if (s == QStringLiteral("--json")) {
            a.json = true;
        } else if (s == QStringLiteral("--hwclock")) {
            a.hwclock = true;
        } else if (s == QStringLiteral("--known-hosts")) {
            if (auto v = value(i, s))
                a.knownHosts = *v;
        } else if (s == QStringLiteral("-F")) {
            a.fleetOnly = true;
            if (auto v = value(i, s))
                a.configFile = *v;
        } else if (s == QStringLiteral("--inventory")) {
            a.fleetOnly = true;
            if (auto v = value(i, s))
                a.inventory = *v;
        } else if (s == QStringLiteral("--limit")) {
            a.fleetOnly = true;
            if (auto v = value(i, s))
                a.limits.push_back(v->toStdString());
        } else if (s == QStringLiteral("--parallel")) {
            a.fleetOnly = true;
            if (auto v = value(i, s)) {
                const auto n = fleet::parsePortText(v->toStdString()); // 1–65535, digits only
                if (!n)
                    a.problem = QStringLiteral("--parallel needs a whole number from 1");
                else
                    a.parallel = *n;
            }
        } else {
            a.problem = QStringLiteral("unknown option: ") + s;
        }
    }
    return a;
}

bool isAction(const QString& s) {
    return s == QLatin1String("show") || s == QLatin1String("now") || s == QLatin1String("set");
}

// HOST PORT USER ACTION …: a port in the second place and an action in the fourth.
bool isOriginalForm(const QStringList& p) {
    return p.size() >= 4 && isAction(p[3]) && !isAction(p[0]);
}

// The action and its text; a wrong one is a usage problem.
QString parseJob(const QString& action, const QStringList& rest, ClockJob& job,
                 QStringList& targets, bool original) {
    job.action = action == QLatin1String("show")  ? ClockAction::Show
                 : action == QLatin1String("now") ? ClockAction::Now
                                                  : ClockAction::Set;
    qsizetype first = 0;
    if (job.action == ClockAction::Set) {
        if (rest.isEmpty())
            return QStringLiteral("set needs one date-time: \"YYYY-MM-DD HH:MM:SS[.fff]\"");
        job.setText = rest[0];
        first = 1;
    }
    targets = rest.mid(first);
    if (original && !targets.isEmpty())
        return job.action == ClockAction::Set
                   ? QStringLiteral("set needs one date-time: \"YYYY-MM-DD HH:MM:SS[.fff]\"")
                   : action + QStringLiteral(" takes no further argument");
    return {};
}

QString formatProblem(const QString& problem) {
    return QString::fromStdString(sshclock::FormatException(problem.toStdString()).text());
}

// ---- The original single-server form, byte for byte as it always printed.

int runOriginal(const Arguments& args, QCoreApplication& app) {
    const QStringList& p = args.positional;
    ClockJob job;
    job.hwclock = args.hwclock;
    QStringList extra;
    ClockReport blank = blankReport(p[3], p[2], args.hwclock);
    const QString usage = parseJob(p[3], p.mid(4), job, extra, true);
    if (!usage.isEmpty()) {
        printErr(QString::fromLatin1(kUsage).section(QLatin1Char('\n'), 0, 0));
        printReportFailure(blank, formatProblem(usage), args.json);
        return kUsageExit;
    }
    QString problem = validateSetText(job, blank);
    sshclock::ClockTarget target;
    target.host = p[0];
    target.username = p[2];
    try {
        target.port = sshclock::requirePort(p[1]);
    } catch (const sshclock::Error& e) {
        problem = QString::fromStdString(e.text());
    }
    if (!problem.isEmpty()) {
        printReportFailure(blank, problem, args.json);
        return kUsageExit;
    }
    target.password = sharedPasswordSource(passwordPrompt({p[2] + QLatin1Char('@') + p[0]}));
    sshclock::ClockProbeOptions options;
    options.remote.login =
        sshclock::tools::loginOptions(args.login, sharedPassphraseSource(target.password));
    options.remote.knownHostsPath = args.knownHosts;
    options.remote.debug = false;
    options.remote.trace = false;
    options.hwclock = args.hwclock;

    int exitCode = 1;
    auto run = [&]() -> QCoro::Task<void> {
        const ClockReport r = co_await runClockJob(target, job, options);
        printOriginal(r, args.json);
        exitCode = r.ok ? 0 : 1;
        QCoreApplication::exit(exitCode);
    };
    QTimer::singleShot(0, &app, [&] { run(); });
    app.exec();
    return exitCode;
}

// ---- Many targets.

fleet::LocalContext localContext() {
    fleet::LocalContext local;
    local.userName = localUserName();
    local.home = QDir::homePath().toStdString();
    return local;
}

// Reads a file named on the command line; a problem is a usage problem.
std::optional<QByteArray> readNamedFile(const QString& path, const QString& what,
                                        QString& problem) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        problem = formatProblem(what + QStringLiteral(" ") + path + QStringLiteral(": ") +
                                f.errorString());
        return std::nullopt;
    }
    return f.readAll();
}

std::vector<fleet::FleetTarget> resolveTargets(const Arguments& args, const QStringList& given,
                                               QString& problem) {
    const fleet::LocalContext local = localContext();
    fleet::SshConfig config;
    QString configPath = args.configFile.value_or(QString());
    if (!args.configFile) {
        const QString fallback = QDir::homePath() + QStringLiteral("/.ssh/config");
        if (QFile::exists(fallback))
            configPath = fallback;
    }
    std::vector<fleet::FleetTarget> out;
    try {
        if (!configPath.isEmpty()) {
            const auto text = readNamedFile(configPath, QStringLiteral("-F"), problem);
            if (!text)
                return {};
            config = fleet::SshConfig::parse(text->toStdString(), configPath.toStdString());
        }
        if (args.inventory) {
            const auto json =
                readNamedFile(*args.inventory, QStringLiteral("--inventory"), problem);
            if (!json)
                return {};
            for (const fleet::InventoryHost& h :
                 fleet::inventoryHosts(*json, args.inventory->toStdString(), args.limits))
                out.push_back(fleet::resolveAddress(h.name, h.address, config, local));
        } else if (!args.limits.empty()) {
            problem = formatProblem(QStringLiteral("--limit needs --inventory"));
            return {};
        }
        for (const QString& t : given)
            out.push_back(fleet::resolveTarget(t.toStdString(), config, local));
    } catch (const sshclock::Error& e) {
        problem = QString::fromStdString(e.text());
        return {};
    }
    if (out.empty())
        problem = formatProblem(args.inventory ? QStringLiteral("the inventory has no host to set")
                                               : QStringLiteral("expected at least one TARGET"));
    return out;
}

// SIGINT and SIGTERM during a fleet run: the first stops the run the safe way (no further
// target starts, every call that has not sent a set hangs up, each target is still reported);
// the handler then puts the default action back, so a second one ends the program at once.
int gInterruptPipe[2] = {-1, -1};

void onInterrupt(int sig) {
    const char c = char(sig);
    [[maybe_unused]] const ssize_t n = ::write(gInterruptPipe[1], &c, 1);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

// Calls `stop` on the event loop after the first SIGINT or SIGTERM.
std::unique_ptr<QSocketNotifier> stopOnInterrupt(std::function<void()> stop) {
    if (::pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(gInterruptPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [stop = std::move(stop)] {
        char c;
        while (::read(gInterruptPipe[0], &c, 1) > 0) {
        }
        stop();
    });
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return notifier;
}

// One target's job; a job the run's cancel hung up before its set went out says so (whatever
// the cut call failed with, nothing was set).
QCoro::Task<ClockReport> runTargetJob(sshclock::ClockTarget target, ClockJob job,
                                      sshclock::ClockProbeOptions options, fleet::FleetCall call) {
    ClockReport r = co_await runClockJob(std::move(target), job, std::move(options));
    if (!r.ok && call.hungUp()) {
        r.error =
            job.sets()
                ? QStringLiteral(
                      "CancelledError(the run was stopped before this server's clock was set)")
                : QStringLiteral(
                      "CancelledError(the run was stopped before this server's clock was read)");
        r.json["error"] = r.error;
        if (QJsonArray steps = r.json.value(QStringLiteral("steps")).toArray(); !steps.isEmpty()) {
            QJsonObject date = steps[0].toObject();
            date["ran"] = false;
            steps[0] = date;
            r.json["steps"] = steps;
        }
    }
    co_return r;
}

int runFleetForm(const Arguments& args, QCoreApplication& app) {
    const QStringList& p = args.positional;
    ClockJob job;
    job.hwclock = args.hwclock;
    QStringList given;
    QString problem = parseJob(p.value(0), p.mid(1), job, given, false);
    if (!problem.isEmpty())
        problem = formatProblem(problem);
    ClockReport blank = blankReport(p.value(0), QString(), args.hwclock);
    if (problem.isEmpty())
        problem = validateSetText(job, blank);
    std::vector<fleet::FleetTarget> targets;
    if (problem.isEmpty())
        targets = resolveTargets(args, given, problem);
    if (!problem.isEmpty()) {
        if (!problem.startsWith(QLatin1String("DateTimeTextError(")))
            printErr(QString::fromLatin1(kUsage));
        printErr(problem);
        return kUsageExit;
    }

    QStringList logins;
    for (const fleet::FleetTarget& t : targets)
        logins << QString::fromStdString(t.user + "@" + t.host);
    const sshclock::PasswordSource password = sharedPasswordSource(passwordPrompt(logins));

    sshclock::ClockProbeOptions base;
    base.remote.login = sshclock::tools::loginOptions(args.login, sharedPassphraseSource(password));
    base.remote.knownHostsPath = args.knownHosts;
    base.remote.debug = false;
    base.remote.trace = false;
    base.hwclock = args.hwclock;

    fleet::FleetOptions fleetOptions;
    fleetOptions.parallel = args.parallel.value_or(fleet::kMaxParallel);
    if (const QByteArray v = qgetenv("SSHCLOCK_READINGS_IN_FLIGHT"); !v.isEmpty())
        fleetOptions.readingsInFlight = v.toInt();
    // For benchmarks: "command" holds each turn over the whole command, from before the channel
    // opens to its end, instead of over the readings alone.
    const bool turnPerCommand = qgetenv("SSHCLOCK_TURN_SPAN") == "command";

    InOrderPrinter printer(targets.size(), args.json);
    fleet::FleetAction<ClockReport> action = [&](std::size_t i, fleet::FleetCall call) {
        const fleet::FleetTarget& t = targets[i];
        sshclock::ClockTarget target;
        target.host = QString::fromStdString(t.host);
        target.port = t.port;
        target.username = QString::fromStdString(t.user);
        target.password = password;
        sshclock::ClockProbeOptions options = call.probeOptions(base);
        if (turnPerCommand)
            options.remote.beforeCommand = std::exchange(options.readingTurn, {});
        // The target's own IdentityFile lines, after -i, as OpenSSH adds them; like OpenSSH, a
        // configured file that does not exist is left out.
        for (const std::string& file : t.identityFiles)
            if (const QString path = QString::fromStdString(file); QFile::exists(path))
                options.remote.login.identityFiles << path;
        if (t.connectTimeoutSeconds && *t.connectTimeoutSeconds > 0)
            options.remote.timeouts.handshake = std::chrono::seconds(*t.connectTimeoutSeconds);
        return runTargetJob(target, job, options, call);
    };
    fleet::FleetResultSink<ClockReport> onResult = [&](fleet::FleetOutcome<ClockReport> o) {
        ClockReport r = o.value ? std::move(*o.value)
                                : blankReport(actionName(job.action), QString(), job.hwclock);
        if (!o.value)
            r.error = QStringLiteral("CancelledError(the run was stopped before this server)");
        printer.add(o.index, targets[o.index], std::move(r));
    };

    auto control = std::make_shared<fleet::FleetControl>();
    fleetOptions.control = control;
    const auto interrupt = stopOnInterrupt([control] {
        printErr(QStringLiteral("interrupted: stopping; a server whose set was sent finishes "
                                "first (again to quit at once)"));
        control->cancel();
    });

    int exitCode = 1;
    auto run = [&]() -> QCoro::Task<void> {
        co_await fleet::runFleet<ClockReport>(targets.size(), action, onResult, fleetOptions);
        printErr(
            QStringLiteral("%1 ok, %2 failed").arg(printer.okCount()).arg(printer.failedCount()));
        exitCode = printer.failedCount() == 0 ? 0 : 1;
        QCoreApplication::exit(exitCode);
    };
    QTimer::singleShot(0, &app, [&] { run(); });
    app.exec();
    return exitCode;
}

} // namespace

int main(int argc, char** argv) {
    sshclock::tools::guardStandardInput();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("sshclock"));
    QCoreApplication::setApplicationName(QStringLiteral("sshclock"));

    const Arguments args = parseArguments(QCoreApplication::arguments().mid(1));
    if (args.help && args.problem.isEmpty()) {
        printOut(QString::fromUtf8(kUsage) + QStringLiteral("\n\n") + QString::fromUtf8(kHelp) +
                 QStringLiteral("\n\n") + QString::fromUtf8(sshclock::tools::kLoginHelp));
        return 0;
    }
    if (args.version && args.problem.isEmpty()) {
        printOut(QStringLiteral("sshclock-time " SSHCLOCK_VERSION));
        return 0;
    }
    const bool original = isOriginalForm(args.positional) && !args.fleetOnly;
    if (args.problem.isEmpty() && original)
        return runOriginal(args, app);
    if (args.problem.isEmpty() && !args.positional.isEmpty() && isAction(args.positional[0]))
        return runFleetForm(args, app);

    // Neither form: said as the original form always said it.
    const QStringList& p = args.positional;
    QString problem = args.problem;
    if (problem.isEmpty())
        problem = p.size() >= 4 ? QStringLiteral("unknown action: ") + p[3]
                                : QStringLiteral("expected HOST PORT USER show|now|set");
    printErr(QString::fromLatin1(kUsage).section(QLatin1Char('\n'), 0, 0));
    printReportFailure(blankReport(p.size() >= 4 ? p[3] : QString(),
                                   p.size() >= 3 ? p[2] : QString(), args.hwclock),
                       formatProblem(problem), args.json);
    return kUsageExit;
}
