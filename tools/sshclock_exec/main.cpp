// sshclock-exec [--debug] [--trace] [--known-hosts FILE] [--no-password] [-i FILE]... [--agent]
//               HOST PORT USER COMMAND
// sshclock-exec --help | --version
//
// Runs one command through runRemoteCommand, exactly as the app does, and shares the app's
// known_hosts (same organisation and application name). The password is one line on stdin
// (its line end removed), read only when the server asks for it (with stdin a terminal, after
// the prompt "USER@HOST's password: " on the terminal, echo off); --no-password skips the
// password method and leaves stdin alone. -i / --identity and --agent log in with keys first
// (tools/common/login_arguments.h); an encrypted key's passphrase is the next line (on a
// terminal, its own prompt). The command's output goes to stdout as it arrives (nothing is held
// in memory, whatever its size); debug and trace lines (only when asked) go to stderr, then
// "exit-status: N" when the server sent one.
// Exit 0 when the call completed and the server said how the command ended (an exit status,
// or its close of the channel), 1 otherwise with the error text as the last stderr line (an
// exit signal or a stream cut before the server's close is OutcomeUnknownError(…)); a
// changed host key is first described in full (both fingerprints, where the old one is
// recorded and the ssh-keygen command that removes it).

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QStringList>
#include <QTimer>

#include "error.h"
#include "fingerprint.h"
#include "int_reader.h"
#include "login_arguments.h"
#include "password_line.h"
#include "port_text.h"
#include "remote_command.h"
#include "ssh_errors.h"
#include "version.h"
#include "wire.h"

namespace {

SSHCLOCK_ERROR_KIND(OutputError);

// Writes all of `data` to stdout. A pipe or terminal left non-blocking by someone else is
// waited for; a reader that went away (EPIPE, with SIGPIPE ignored) or any other failure
// ends the call.
void writeOut(QByteArrayView data) {
    const char* p = data.data();
    std::size_t left = std::size_t(data.size());
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n > 0) {
            p += n;
            left -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        throw OutputError(std::string("cannot write the output: ") +
                          (n < 0 ? std::strerror(errno) : "nothing written"));
    }
}

void printErr(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, std::size_t(utf8.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

[[noreturn]] void usage(const QString& problem) {
    printErr(QStringLiteral("usage: sshclock-exec [--debug] [--trace] [--known-hosts FILE] "
                            "[--no-password] [-i FILE]... [--agent] HOST PORT USER COMMAND"));
    printErr(problem);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    sshclock::tools::guardStandardInput();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("sshclock"));
    QCoreApplication::setApplicationName(QStringLiteral("sshclock"));

    QCoreApplication::setApplicationVersion(QStringLiteral(SSHCLOCK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs COMMAND on HOST over SSH, as the sshclock app does. The password is "
                       "one line on standard input.\nExit status 0 when the call completes, 1 "
                       "when it fails (the error is the last line on standard error)."));
    const QCommandLineOption debugOption(QStringLiteral("debug"),
                                         QStringLiteral("Write debug: lines to standard error."));
    const QCommandLineOption traceOption(
        QStringLiteral("trace"),
        QStringLiteral("Write trace: lines (every packet) to standard error."));
    const QCommandLineOption knownHostsOption(
        QStringLiteral("known-hosts"),
        QStringLiteral("Pin host keys in FILE instead of the app's known_hosts."),
        QStringLiteral("FILE"));
    const QCommandLineOption noPasswordOption(
        QStringLiteral("no-password"),
        QStringLiteral("Never offer a password; standard input is left alone."));
    parser.addOptions({debugOption, traceOption, knownHostsOption, noPasswordOption});
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("The server's address."));
    parser.addPositionalArgument(QStringLiteral("PORT"), QStringLiteral("Its SSH port."));
    parser.addPositionalArgument(QStringLiteral("USER"), QStringLiteral("The user to log in as."));
    parser.addPositionalArgument(QStringLiteral("COMMAND"),
                                 QStringLiteral("The command line the server runs."));
    // Only long options: "-x" is an unknown option, never a bundle of short ones. Everything
    // after the first positional argument belongs to the command.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    // The login options first (shared with sshclock-time), up to the first positional argument.
    QStringList arguments = QCoreApplication::arguments();
    sshclock::tools::LoginArguments loginArguments;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--known-hosts")) {
            ++i;
            continue;
        }
        if (a == QLatin1String("--") || !a.startsWith(QLatin1Char('-')))
            break;
        const qsizetype first = i;
        QString problem;
        if (!sshclock::tools::takeLoginArgument(arguments, i, loginArguments, problem))
            continue;
        if (!problem.isEmpty())
            usage(problem);
        arguments.remove(first, i - first + 1);
        i = first - 1;
    }
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            usage(QStringLiteral("unknown option: --") + unknown.constFirst());
        if (parser.errorText().contains(QStringLiteral("known-hosts")))
            usage(QStringLiteral("--known-hosts needs a file"));
        usage(parser.errorText());
    }
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs(sshclock::tools::kLoginHelp, stdout);
        std::fputs("\n", stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("sshclock-exec %s\n", SSHCLOCK_VERSION);
        return 0;
    }
    const bool debug = parser.isSet(debugOption), trace = parser.isSet(traceOption),
               noPassword = parser.isSet(noPasswordOption);
    const QString knownHosts = parser.value(knownHostsOption);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 4)
        usage(QStringLiteral("expected HOST PORT USER COMMAND"));

    int exitCode = 1;
    bool passwordMissing = false;
    std::shared_ptr<sshclock::tools::StdinSecrets> secrets;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            const qint64 port = sshclock::requirePort(positional[1]);
            sshclock::RemoteCommandOptions options;
            options.knownHostsPath = knownHosts;
            options.debug = debug;
            options.trace = trace;
            options.debugSink = [](const QString& line) { printErr("debug: " + line); };
            options.traceSink = [](const QString& line) { printErr("trace: " + line); };
            options.outputSink = writeOut;
            // On a terminal: "USER@HOST's password: " with echo off; piped: the line as is.
            const QString prompt =
                positional[2] + QLatin1Char('@') + positional[0] + QStringLiteral("'s password: ");
            secrets = std::make_shared<sshclock::tools::StdinSecrets>(noPassword, prompt);
            options.login = sshclock::tools::loginOptions(loginArguments, secrets);
            sshclock::PasswordSource source = [secrets] {
                return sshclock::tools::stdinPassword(secrets);
            };
            const sshclock::RemoteCommandResult result = co_await sshclock::runRemoteCommand(
                positional[0], port, positional[2], std::move(source), positional[3],
                std::move(options));
            if (result.exitStatus)
                printErr(QStringLiteral("exit-status: %1").arg(*result.exitStatus));
            if (result.exitSignal)
                printErr(QStringLiteral("exit-signal: %1")
                             .arg(QString::fromStdString(
                                 sshclock::ssh::escapeText(result.exitSignal->toStdString()))));
            // A call that ended without the server's word on the command (a signal, the stream
            // cut after its EOF or before) is not a completed call.
            sshclock::serverConfirmedSuccess(result, "the command", "what it did is unknown");
            exitCode = 0;
        } catch (const sshclock::ssh::HostKeyChangedError& e) {
            // OpenSSH's kind of warning first; the last line stays the error text.
            printErr(QString::fromStdString(sshclock::ssh::hostKeyChangedWarning(e.change()))
                         .chopped(1));
            printErr(QString::fromUtf8(e.what()));
            exitCode = 1;
        } catch (const std::exception& e) {
            // The password was asked for and standard input had no line for it.
            passwordMissing = secrets && secrets->password && !*secrets->password;
            printErr(sshclock::tools::failureLine(e, passwordMissing));
            exitCode = 1;
        }
        QCoreApplication::exit(exitCode);
    };
    QTimer::singleShot(0, &app, [&] { run(); });
    app.exec();
    return exitCode;
}
