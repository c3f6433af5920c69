#include "screen_services.h"

#include "failure_text.h"
#include "int_reader.h"
#include "log.h"

namespace sshclock {

namespace {

QCoro::Task<std::optional<QString>> configPassword(QString password) {
    co_return password;
}

ClockTarget targetOf(const SSHConfig& config) {
    const QString password = config.password;
    return {config.host, parseInteger(config.port), config.username,
            [password] { return configPassword(password); }};
}

QCoro::Task<ClockReading> readClockOf(SSHConfig config) {
    co_return co_await readServerClock(targetOf(config), {});
}

QCoro::Task<ClockSetResult> setClockToNowOf(SSHConfig config, ClockReading before) {
    co_return co_await setServerClockToNow(targetOf(config), before, {});
}

QCoro::Task<ClockSetResult> setClockToNowWithHwclockOf(SSHConfig config, ClockReading before) {
    ClockProbeOptions options;
    options.hwclock = true;
    co_return co_await setServerClockToNow(targetOf(config), before, std::move(options));
}

QCoro::Task<ClockSetResult> setClockByOf(SSHConfig config, ClockReading before,
                                         std::int64_t deltaNs) {
    co_return co_await setServerClockBy(targetOf(config), before, deltaNs, {});
}

} // namespace

ScreenServices ScreenServices::app() {
    ScreenServices s;
    // A password the store cannot give comes as PasswordUnavailableException (locked,
    // unavailable, no answer) before anything connects: the screens show the rest of the
    // settings and say why.
    s.loadConfig = [] { return ConfigManager::loadSSHConfigOrStoreFailure(); };
    s.saveConfig = [](SSHConfig config) { return ConfigManager::saveSSHConfig(std::move(config)); };
    s.configPath = [] { return ConfigManager::getConfigPath(); };
    s.loadServers = [] { return ConfigManager::loadServers(); };
    s.saveServer = [](SSHConfig server, std::optional<SSHConfig> replacing) {
        return ConfigManager::saveServer(std::move(server), std::move(replacing));
    };
    s.deleteServer = [](SSHConfig server) {
        return ConfigManager::deleteServer(std::move(server));
    };
    s.runRemote = [](QString host, qint64 port, QString username, PasswordSource password,
                     QString command) {
        return runRemoteCommand(std::move(host), port, std::move(username), std::move(password),
                                std::move(command));
    };
    s.runPrivileged = [](QString host, qint64 port, QString user, PasswordSource password,
                         QString command, std::optional<ssh::SecretBytes> standardInput) {
        RemoteCommandOptions options;
        options.standardInput = std::move(standardInput);
        return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                std::move(command), std::move(options));
    };
    s.readClock = readClockOf;
    s.setClockToNow = setClockToNowOf;
    s.setClockToNowWithHwclock = setClockToNowWithHwclockOf;
    s.setClockBy = setClockByOf;
    s.recordSet = [](const sync_history::Entry& entry) {
        try {
            sync_history::append(entry);
        } catch (const std::exception& e) {
            // The set itself is done or not regardless; the log says the record missed it.
            logLine(QStringLiteral("写入操作记录失败: ") + failureText(e));
        }
    };
    return s;
}

ScreenServices& screenServices() {
    static ScreenServices s = ScreenServices::app();
    return s;
}

void resetScreenServices() {
    screenServices() = ScreenServices::app();
}

} // namespace sshclock
