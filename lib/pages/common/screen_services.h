#pragma once

// The one seam between the screens and the world: the settings store, the SSH client and the
// clock probe.
// Both screens (the settings screen and the home screen's panel) call only through
// screenServices(); tests replace members before a screen is made (fakes, a known_hosts file
// of their own, short bounds) and put the app's own back with resetScreenServices().

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "clock_probe.h"
#include "config_manager.h"
#include "remote_command.h"
#include "sync_history.h"

namespace sshclock {

struct ScreenServices {
    std::function<QCoro::Task<std::optional<SSHConfig>>()> loadConfig;
    std::function<QCoro::Task<void>(SSHConfig)> saveConfig;
    std::function<QCoro::Task<QString>()> configPath;
    // The saved server list (ConfigManager::loadServers, saveServer, deleteServer). Empty
    // members: the screens know only the one server loadConfig gives and saveConfig saves.
    std::function<QCoro::Task<std::vector<SSHConfig>>()> loadServers;
    std::function<QCoro::Task<void>(SSHConfig server, std::optional<SSHConfig> replacing)>
        saveServer;
    std::function<QCoro::Task<void>(SSHConfig server)> deleteServer;
    std::function<QCoro::Task<RemoteCommandResult>(QString host, qint64 port, QString username,
                                                   PasswordSource password, QString command)>
        runRemote;
    // The known_hosts file runRemote uses, as the settings screen names it; empty means the
    // app's own (KnownHostsStore::defaultPath()).
    QString knownHostsPath;
    // The home screen's server clock card: read the server's clock, and set it to this
    // computer's clock from a fresh reading (then read back). Empty: the card does not read.
    std::function<QCoro::Task<ClockReading>(SSHConfig config)> readClock;
    std::function<QCoro::Task<ClockSetResult>(SSHConfig config, ClockReading before)> setClockToNow;

    // For a login other than "root", or with "同时写入硬件时钟" on, the home screen's sync
    // command goes here instead of runRemote, with what the command's standard input gets
    // (sudo's password line; unset: nothing). For root without the hardware clock the
    // picked-time sync's runRemote call stays exactly as it was.
    std::function<QCoro::Task<RemoteCommandResult>(QString host, qint64 port, QString username,
                                                   PasswordSource password, QString command,
                                                   std::optional<ssh::SecretBytes> standardInput)>
        runPrivileged;
    // A record whose login is a key file or the agent: runRemote's and runPrivileged's calls go
    // here instead, with loginOptionsOf(record) (and the standard input, if any) in `options`.
    // Password logins never come here, so their calls stay exactly as they were.
    std::function<QCoro::Task<RemoteCommandResult>(QString host, qint64 port, QString username,
                                                   PasswordSource password, QString command,
                                                   RemoteCommandOptions options)>
        runWithLogin;
    // Appends a set's line to the record ("操作记录"); empty: nothing is recorded.
    std::function<void(const sync_history::Entry& entry)> recordSet;
    // The record's file, for the 操作记录 screen; empty: sync_history::defaultPath().
    QString historyPath;
    // "撤销": moves the server's clock by deltaNs from a fresh reading, then reads it back.
    std::function<QCoro::Task<ClockSetResult>(SSHConfig config, ClockReading before,
                                              std::int64_t deltaNs)>
        setClockBy;
    // "同步为本机当前时间" with "同时写入硬件时钟" on (setClockToNow otherwise).
    std::function<QCoro::Task<ClockSetResult>(SSHConfig config, ClockReading before)>
        setClockToNowWithHwclock;

    // The settings store (ConfigManager), runRemoteCommand and the clock probe.
    static ScreenServices app();
};

// The login a record asks for: its key file (the passphrase from the record, kept in the
// credential store) or the agent at SSH_AUTH_SOCK; empty options for a password login.
LoginOptions loginOptionsOf(const SSHConfig& config);
// The password the record's login hands on (to the server and to sudo): a key or agent login
// without a stored password has none, so that sudo says it wanted one.
std::optional<QString> passwordOf(const SSHConfig& config);

// What every screen calls; starts as ScreenServices::app().
ScreenServices& screenServices();
void resetScreenServices();

// The 取消 buttons. A screen makes one control per action and starts each service call inside
// withCallControl(control, [&] { return h.readClock(config); }): the app's services hand the
// control to every connection that call makes (RemoteCommandOptions::control), so that
// control->cancel() ends them. The calls take it when they start, before they first wait.
std::shared_ptr<RemoteCommandControl> currentCallControl();

class CallControlScope {
public:
    explicit CallControlScope(std::shared_ptr<RemoteCommandControl> control);
    ~CallControlScope();
    CallControlScope(const CallControlScope&) = delete;
    CallControlScope& operator=(const CallControlScope&) = delete;

private:
    std::shared_ptr<RemoteCommandControl> _outer;
};

template <class Call>
auto withCallControl(std::shared_ptr<RemoteCommandControl> control, Call&& call) {
    CallControlScope scope(std::move(control));
    return call();
}

// Many servers at once (the home screen's rows through the fleet engine): a call started inside
// a CallOptionsScope passes the options of every connection it makes through these hooks
// (fleet::FleetCall::remoteOptions and probeOptions: the run's turns, its cancel). Like the
// control, the calls take them when they start, after the control is in the options.
struct CallOptionsHooks {
    std::function<RemoteCommandOptions(RemoteCommandOptions)> remote;
    std::function<ClockProbeOptions(ClockProbeOptions)> probe;
};
const CallOptionsHooks& currentCallOptionsHooks();
// `options` through the current hooks (unchanged outside a scope).
RemoteCommandOptions hookedRemoteOptions(RemoteCommandOptions options);
ClockProbeOptions hookedProbeOptions(ClockProbeOptions options);

class CallOptionsScope {
public:
    explicit CallOptionsScope(CallOptionsHooks hooks);
    ~CallOptionsScope();
    CallOptionsScope(const CallOptionsScope&) = delete;
    CallOptionsScope& operator=(const CallOptionsScope&) = delete;

private:
    CallOptionsHooks _outer;
};

} // namespace sshclock
