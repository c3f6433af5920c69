// "同步时间到服务器" on one server: `date -s "TEXT"`, through sudo where needed.

#include <algorithm>
#include <stdexcept>

#include "failure_explanation.h"
#include "failure_text.h"
#include "int_reader.h"
#include "log.h"
#include "server_actions.h"
#include "wire.h"

namespace sshclock {

namespace {

constexpr qsizetype kMaxOutputInError = 200;

QCoro::Task<std::optional<QString>> yieldPassword(std::optional<QString> password) {
    co_return password;
}

std::vector<std::string> outputLines(const QByteArray& output) {
    std::vector<std::string> lines;
    for (const QByteArray& line : output.split('\n'))
        lines.push_back(line.toStdString());
    return lines;
}

// The first non-empty line of what the command wrote, trimmed, cut to a readable length and
// escaped (control characters as \xHH).
QString firstOutputLine(const QByteArray& output) {
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            return QString::fromStdString(
                ssh::escapeText(trimmed.left(kMaxOutputInError).toStdString()));
    }
    return {};
}

} // namespace

void logSyncTarget(const SSHConfig& config) {
    logLine(QStringLiteral("host: ") + config.host);
    logLine(QStringLiteral("port: ") + config.port);
    logLine(QStringLiteral("username: ") + config.username);
}

QCoro::Task<SSHConfig>
loadSyncSettings(std::function<QCoro::Task<std::optional<SSHConfig>>()> load) {
    std::optional<SSHConfig> config = co_await load();
    if (!config)
        throw std::runtime_error("Exception: 请先在SSH设置页面配置连接信息");
    logSyncTarget(*config);
    co_return *config;
}

QString pickedFailureText(std::exception_ptr caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const SudoError& e) {
        // Its message is already the plain sentence and the server's line.
        return QString::fromStdString(e.message());
    } catch (...) {
        return failureText(std::current_exception());
    }
}

QCoro::Task<std::optional<clock::HwclockOutcome>>
setPickedTime(ScreenServices h, SSHConfig config, QString text, bool hwclock,
              std::shared_ptr<RemoteCommandControl> control) {
    const qint64 port = parseInteger(config.port);
    const QString command = QStringLiteral("date -s \"") + text + QLatin1Char('"');
    const std::optional<QString> password = passwordOf(config);
    PasswordSource source = [password] { return yieldPassword(password); };
    const bool sudo = clock::needsSudo(config.username.toStdString());
    RemoteCommandResult result;
    if (config.login != SSHConfig::Login::Password) {
        if (!h.runWithLogin)
            throw Error("NotBuilt", "this build cannot log in with keys");
        RemoteCommandOptions options;
        options.login = loginOptionsOf(config);
        options.control = control;
        // The same command (and, with the hardware clock, script) as a password login's.
        const clock::RemoteScript script =
            clock::homeSetCommand(command.toStdString(), {sudo, true}, hwclock);
        if (sudo)
            options.standardInput = sudoStandardInput(password, std::max(1, script.passwordLines));
        const QString sent = sudo || hwclock ? QString::fromStdString(script.command) : command;
        result = co_await withCallControl(control, [&] {
            return h.runWithLogin(config.host, port, config.username, source, sent,
                                  std::move(options));
        });
    } else if (!sudo && !hwclock) {
        result = co_await withCallControl(control, [&] {
            return h.runRemote(config.host, port, config.username, source, command);
        });
    } else {
        if (!h.runPrivileged)
            throw Error("NotBuilt", "this build cannot run commands through sudo");
        // Through sudo the password goes to its standard input, never into the command.
        // With the hardware clock the two steps are one script, each sudo step given
        // its own copy of the password (remote_script.h).
        const clock::RemoteScript script =
            clock::homeSetCommand(command.toStdString(), {sudo, true}, hwclock);
        std::optional<ssh::SecretBytes> input;
        if (sudo)
            input = sudoStandardInput(password, std::max(1, script.passwordLines));
        const QString privileged = QString::fromStdString(script.command);
        result = co_await withCallControl(control, [&] {
            return h.runPrivileged(config.host, port, config.username, source, privileged,
                                   std::move(input));
        });
    }
    // What the server wrote goes into failures (notices, the record): a server that echoed
    // its standard input (sudo's password) does not get the password shown.
    if (password && !password->isEmpty())
        result.output.replace(password->toUtf8(), QByteArrayLiteral("******"));
    // Done only when the server said so (serverConfirmedSuccess); unknown throws.
    const bool confirmed =
        serverConfirmedSuccess(result, "date", "whether the server's time was set is unknown");
    // A `date` that refused the text or the user ran, but did not set the clock.
    if (!confirmed) {
        if (sudo) {
            const std::vector<std::string> lines = outputLines(result.output);
            const clock::SudoFailure why = clock::classifySudoFailure(result.exitStatus, lines);
            if (why != clock::SudoFailure::None)
                throw sudoError(why, lines);
        }
        std::string message = "date exited with status " + std::to_string(*result.exitStatus);
        const QString line = firstOutputLine(result.output);
        if (!line.isEmpty())
            message += ": " + line.toStdString();
        throw RemoteCommandError(
            message, causeOfCommandFailure(*result.exitStatus,
                                           QString::fromUtf8(result.output).toStdString()));
    }
    if (!hwclock)
        co_return std::nullopt;
    const std::vector<std::string> lines = outputLines(result.output);
    // Status 0 without the script's end line: the server's shell did not run it as
    // written, so nothing says the set ran.
    if (!clock::endLineSeen(lines))
        throw OutcomeUnknownError("the command did not run as written (exit status 0 "
                                  "without its end line); whether the server's time was "
                                  "set is unknown",
                                  Cause::OutcomeUnknown);
    co_return clock::parseHwclockOutcome(lines);
}

} // namespace sshclock
