#include "date_times.h"

#include "int_reader.h"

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

} // namespace

DateTimesHooks DateTimes::defaultHooks() {
    DateTimesHooks h;
#ifdef SSHCLOCK_HAVE_CONFIG_MANAGER
    h.loadConfig = [] { return ConfigManager::loadSSHConfig(); };
#else
    h.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
        throw Error("NotBuilt", "this build has no settings store");
        co_return std::nullopt;
    };
#endif
#ifdef SSHCLOCK_HAVE_REMOTE_COMMAND
    h.runRemote = [](QString host, qint64 port, QString user, PasswordSource password,
                     QString command) {
        return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                std::move(command));
    };
    h.runPrivileged = [](QString host, qint64 port, QString user, PasswordSource password,
                         QString command, std::optional<ssh::SecretBytes> standardInput) {
        RemoteCommandOptions options;
        options.standardInput = std::move(standardInput);
        return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                std::move(command), std::move(options));
    };
    h.readClock = readClockOf;
    h.setClockToNow = setClockToNowOf;
    h.setClockToNowWithHwclock = setClockToNowWithHwclockOf;
#else
    h.runRemote = [](QString, qint64, QString, PasswordSource,
                     QString) -> QCoro::Task<RemoteCommandResult> {
        throw Error("NotBuilt", "this build has no SSH client");
        co_return RemoteCommandResult{};
    };
#endif
    return h;
}

} // namespace sshclock
