#pragma once

// The one seam between the screens and the world: the settings store and the SSH client.
// Both screens (the settings screen and the home screen's panel) call only through
// screenServices(); tests replace members before a screen is made (fakes, a known_hosts file
// of their own, short bounds) and put the app's own back with resetScreenServices().

#include <functional>
#include <optional>

#include <QCoroTask>
#include <QString>

#include "config_manager.h"
#include "remote_command.h"

namespace sshclock {

struct ScreenServices {
    std::function<QCoro::Task<std::optional<SSHConfig>>()> loadConfig;
    std::function<QCoro::Task<void>(SSHConfig)> saveConfig;
    std::function<QCoro::Task<QString>()> configPath;
    std::function<QCoro::Task<RemoteCommandResult>(QString host, qint64 port, QString username,
                                                   PasswordSource password, QString command)>
        runRemote;
    // The known_hosts file runRemote uses, as the settings screen names it; empty means the
    // app's own (KnownHostsStore::defaultPath()).
    QString knownHostsPath;

    // The settings store (ConfigManager) and runRemoteCommand.
    static ScreenServices app();
};

// What every screen calls; starts as ScreenServices::app().
ScreenServices& screenServices();
void resetScreenServices();

} // namespace sshclock
