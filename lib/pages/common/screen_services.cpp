#include "screen_services.h"

namespace sshclock {

ScreenServices ScreenServices::app() {
    ScreenServices s;
    // A password the store cannot give fails with the store's state (locked, unavailable, no
    // answer) before anything connects: PasswordUnavailableException.
    s.loadConfig = [] { return ConfigManager::loadSSHConfigOrStoreFailure(); };
    s.saveConfig = [](SSHConfig config) { return ConfigManager::saveSSHConfig(std::move(config)); };
    s.configPath = [] { return ConfigManager::getConfigPath(); };
    s.runRemote = [](QString host, qint64 port, QString username, PasswordSource password,
                     QString command) {
        return runRemoteCommand(std::move(host), port, std::move(username), std::move(password),
                                std::move(command));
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
