#include "date_times.h"

namespace sshclock {

DateTimesHooks DateTimes::defaultHooks() {
    DateTimesHooks h;
#ifdef SSHCLOCK_HAVE_CONFIG_MANAGER
    // A password the store cannot give fails the sync with the store's state (locked,
    // unavailable, no answer) before anything connects.
    h.loadConfig = [] { return ConfigManager::loadSSHConfigOrStoreFailure(); };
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
