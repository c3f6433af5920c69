/*
 * Builds the default service table that the screens call, turning one saved server record into a
 * connection target, login options and remote or clock calls. Each connecting call reads a
 * process-wide control slot and a process-wide hooks slot as it starts, before it returns its
 * task. Scope objects fill those slots and restore them on destruction, so a call has to be
 * started while its scope is alive, though it may be awaited afterwards. The control goes into the
 * options first and the hooks run over the result.
 */
#include "screen_services.h"

#include <utility>

#include "failure_text.h"
#include "int_reader.h"
#include "log.h"

namespace sshclock {

namespace {

QCoro::Task<std::optional<QString>> configPassword(std::optional<QString> password) {
    co_return password;
}

ClockTarget targetOf(const SSHConfig& config) {
    const std::optional<QString> password = passwordOf(config);
    // The lambda holds its own copy of the password, so the source can be called after config is
    // gone, and more than once.
    return {config.host, parseInteger(config.port), config.username,
            [password] { return configPassword(password); }};
}

// Null until a CallControlScope fills it. The slot is shared by the whole process, not kept per
// thread or per coroutine.
std::shared_ptr<RemoteCommandControl>& callControl() {
    static std::shared_ptr<RemoteCommandControl> control;
    return control;
}

CallOptionsHooks& callOptionsHooks() {
    static CallOptionsHooks hooks;
    return hooks;
}

// Plain functions, not coroutines: the control is taken at the call.
ClockProbeOptions probeOptionsOf(const SSHConfig& config) {
    ClockProbeOptions options;
    options.remote.control = currentCallControl();
    options.remote.login = loginOptionsOf(config);
    return hookedProbeOptions(std::move(options));
}

// withCallControl ends its scope as soon as this returns the task. If the options were built
// inside a coroutine that starts later, they would pick up the outer control and cancel() would
// miss this call.
QCoro::Task<ClockReading> readClockOf(SSHConfig config) {
    return readServerClock(targetOf(config), probeOptionsOf(config));
}

QCoro::Task<ClockSetResult> setClockToNowOf(SSHConfig config, ClockReading before) {
    return setServerClockToNow(targetOf(config), before, probeOptionsOf(config));
}

QCoro::Task<ClockSetResult> setClockToNowWithHwclockOf(SSHConfig config, ClockReading before) {
    ClockProbeOptions options = probeOptionsOf(config);
    // Set after the hooks have run, so a probe hook doesn't see this flag and can't clear it.
    options.hwclock = true;
    return setServerClockToNow(targetOf(config), before, std::move(options));
}

QCoro::Task<ClockSetResult> setClockByOf(SSHConfig config, ClockReading before,
                                         std::int64_t deltaNs) {
    return setServerClockBy(targetOf(config), before, deltaNs, probeOptionsOf(config));
}

} // namespace

LoginOptions loginOptionsOf(const SSHConfig& config) {
    LoginOptions login;
    if (config.login == SSHConfig::Login::KeyFile) {
        login.identityFiles = {config.keyFile};
        std::optional<QString> passphrase;
        // An empty stored passphrase becomes nullopt, which tells the source's reader that there
        // is none rather than that it is blank.
        if (!config.passphrase.isEmpty())
            passphrase = config.passphrase;
        login.passphraseSource = [passphrase](QString) { return configPassword(passphrase); };
    } else if (config.login == SSHConfig::Login::Agent) {
        login.useAgent = true;
    }
    return login;
}

std::optional<QString> passwordOf(const SSHConfig& config) {
    // An agent or key login with an empty password gives nullopt, and with "pw" it gives "pw". A
    // password login with an empty password still gives an engaged empty string.
    if (config.login != SSHConfig::Login::Password && config.password.isEmpty())
        return std::nullopt;
    return config.password;
}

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
    // No login options are set here, so this path carries password logins; key file and agent
    // records go through runWithLogin.
    s.runRemote = [](QString host, qint64 port, QString username, PasswordSource password,
                     QString command) {
        RemoteCommandOptions options;
        options.control = currentCallControl();
        return runRemoteCommand(std::move(host), port, std::move(username), std::move(password),
                                std::move(command), hookedRemoteOptions(std::move(options)));
    };
    s.runPrivileged = [](QString host, qint64 port, QString user, PasswordSource password,
                         QString command, std::optional<ssh::SecretBytes> standardInput) {
        RemoteCommandOptions options;
        options.standardInput = std::move(standardInput);
        options.control = currentCallControl();
        return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                std::move(command), hookedRemoteOptions(std::move(options)));
    };
    s.runWithLogin = [](QString host, qint64 port, QString user, PasswordSource password,
                        QString command, RemoteCommandOptions options) {
        // A control the caller already put in the options wins; the current one only fills a gap.
        if (!options.control)
            options.control = currentCallControl();
        return runRemoteCommand(std::move(host), port, std::move(user), std::move(password),
                                std::move(command), hookedRemoteOptions(std::move(options)));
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
    // Assigns into the same object, so references from screenServices() stay valid, while copies
    // taken earlier keep the old functions.
    screenServices() = ScreenServices::app();
}

std::shared_ptr<RemoteCommandControl> currentCallControl() {
    return callControl();
}

CallControlScope::CallControlScope(std::shared_ptr<RemoteCommandControl> control)
    : _outer(std::exchange(callControl(), std::move(control))) {}

CallControlScope::~CallControlScope() {
    // Scopes must end in reverse order of creation. With A set and B nested inside, B's end puts A
    // back and A's end puts back what was there before, null at the outermost level.
    callControl() = std::move(_outer);
}

const CallOptionsHooks& currentCallOptionsHooks() {
    return callOptionsHooks();
}

RemoteCommandOptions hookedRemoteOptions(RemoteCommandOptions options) {
    const CallOptionsHooks& hooks = callOptionsHooks();
    return hooks.remote ? hooks.remote(std::move(options)) : options;
}

ClockProbeOptions hookedProbeOptions(ClockProbeOptions options) {
    const CallOptionsHooks& hooks = callOptionsHooks();
    return hooks.probe ? hooks.probe(std::move(options)) : options;
}

// Replaces both hooks together. A nested scope that sets only remote leaves probe empty until it
// ends, rather than inheriting the outer one.
CallOptionsScope::CallOptionsScope(CallOptionsHooks hooks)
    : _outer(std::exchange(callOptionsHooks(), std::move(hooks))) {}

CallOptionsScope::~CallOptionsScope() {
    callOptionsHooks() = std::move(_outer);
}

} // namespace sshclock
