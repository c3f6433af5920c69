#include "date_times.h"

namespace sshclock {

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
