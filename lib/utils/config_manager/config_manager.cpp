#include "config_manager.h"

#include <chrono>
#include <memory>
#include <optional>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QUrl>

#include "async_mutex.h"
#include "atomic_file.h"
#include "failure_text.h"
#include "file_lock.h"
#include "keychain_entry.h"
#include "log.h"

namespace sshclock {

const QString ConfigManager::kConfigFileName = QStringLiteral("ssh_config.json");
const QString ConfigManager::kKeychainService = QStringLiteral("sshclock");
const QString ConfigManager::kLegacyKeychainKey = QStringLiteral("ssh_password");

namespace {

using keychain_entry::Status;

// Every load and save holds this for its whole run (see async_mutex.h).
AsyncMutex& storeMutex() {
    static AsyncMutex mutex;
    return mutex;
}

bool isFailure(const keychain_entry::Outcome& outcome) {
    return outcome.status != Status::Found && outcome.status != Status::NotFound;
}

// The file's record (its password the file's own member, or empty), or nothing when no file
// is at the path.
std::optional<SSHConfig> readSettingsFile(const QString& path) {
    const std::optional<QByteArray> bytes = readRegularFile(path);
    if (!bytes)
        return std::nullopt;
    return parseSettingsFile(*bytes);
}

// The password entry of `server`: its own entry, else the legacy entry moved to its key.
// Gives the outcome of the read (Found with the text, NotFound, or the failure).
QCoro::Task<keychain_entry::Outcome> readServerPassword(SSHConfig server) {
    const QString service = ConfigManager::kKeychainService;
    const QString key = ConfigManager::keychainKey(server);
    keychain_entry::Outcome own = co_await keychain_entry::read(service, key);
    if (own.status != Status::NotFound)
        co_return own;
    keychain_entry::Outcome legacy =
        co_await keychain_entry::read(service, ConfigManager::kLegacyKeychainKey);
    if (legacy.status != Status::Found)
        co_return legacy.status == Status::NotFound ? own : legacy;
    // The legacy entry was saved together with this file (every save migrates before it
    // replaces the file), so it is this server's. Copy first, then remove: interrupted, the
    // next load finds the copy and leaves the legacy entry alone.
    try {
        co_await keychain_entry::write(service, key, legacy.text);
        co_await keychain_entry::remove(service, ConfigManager::kLegacyKeychainKey);
        logLine(QStringLiteral("SSH密码已迁移到按服务器区分的凭据条目"));
    } catch (const std::exception& e) {
        // The password was read all the same; the move is tried again next time.
        logLine(QStringLiteral("SSH密码迁移失败: ") + failureText(e));
    }
    co_return legacy;
}

QCoro::Task<std::optional<SSHConfig>> load(bool throwStoreFailure, QString path) {
    if (!fileExists(path)) {
        logLine(QStringLiteral("配置文件不存在"));
        co_return std::nullopt;
    }
    std::optional<SSHConfig> config = readSettingsFile(path);
    if (!config) // gone between the two looks: as if it had never been there
        throw FileSystemException("cannot read " + path.toStdString() + ": the file vanished");
    if (config->login == SSHConfig::Login::KeyFile) {
        const keychain_entry::Outcome phrase = co_await keychain_entry::read(
            ConfigManager::kKeychainService, ConfigManager::passphraseKeychainKey(*config));
        if (phrase.status == Status::Found)
            config->passphrase = phrase.text;
    }
    const keychain_entry::Outcome outcome = co_await readServerPassword(*config);
    if (outcome.status == Status::Found) {
        config->password = outcome.text;
    } else if (isFailure(outcome)) {
        const std::string text =
            ("无法读取已保存的密码: " + keychain_entry::describe(outcome)).toStdString();
        if (!throwStoreFailure)
            throw KeychainException(text);
        SSHConfig settings = *config;
        settings.password.clear();
        throw PasswordUnavailableException(text, std::move(settings));
    }
    co_return config;
}

QCoro::Task<std::optional<SSHConfig>> loadLogged(bool throwStoreFailure,
                                                 QCoro::Task<QString> path) {
    try {
        const auto guard = co_await storeMutex().lock();
        co_return co_await load(throwStoreFailure, co_await std::move(path));
    } catch (const PasswordUnavailableException& e) {
        logLine(QStringLiteral("加载SSH配置失败: ") + failureText(e));
        throw;
    } catch (const std::exception& e) {
        logLine(QStringLiteral("加载SSH配置失败: ") + failureText(e));
    }
    co_return std::nullopt;
}

} // namespace

namespace {

QString serverPart(const SSHConfig& server) {
    auto part = [](const QString& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    };
    return QStringLiteral("%1@%2:%3")
        .arg(part(server.username), part(server.host), part(server.port));
}

} // namespace

QString ConfigManager::keychainKey(const SSHConfig& server) {
    return QStringLiteral("ssh_password:") + serverPart(server);
}

QString ConfigManager::passphraseKeychainKey(const SSHConfig& server) {
    return QStringLiteral("ssh_passphrase:") + serverPart(server);
}

QCoro::Task<QString> ConfigManager::_localPath() {
    // Asked afresh every time: the working directory may have changed since the last call.
    const QString dir = QDir::currentPath();
    if (dir.isEmpty())
        throw FileSystemException("the current working directory cannot be determined");
    co_return dir;
}

QCoro::Task<QString> ConfigManager::_localFile() {
    co_return co_await _localPath() + QLatin1Char('/') + kConfigFileName;
}

QCoro::Task<QString> ConfigManager::getConfigPath() {
    co_return co_await _localFile();
}

QCoro::Task<std::optional<SSHConfig>> ConfigManager::loadSSHConfig() {
    co_return co_await loadLogged(false, _localFile());
}

QCoro::Task<std::optional<SSHConfig>> ConfigManager::loadSSHConfigOrStoreFailure() {
    co_return co_await loadLogged(true, _localFile());
}

bool sameServer(const SSHConfig& a, const SSHConfig& b) {
    return a.host == b.host && a.port == b.port && a.username == b.username;
}

QString serverLabel(const SSHConfig& server) {
    return server.username + QLatin1Char('@') + server.host + QLatin1Char(':') + server.port;
}

namespace {

// The file's server list; empty when there is no file or it cannot be read (as before, an
// unreadable old file is replaced by the save).
std::vector<SSHConfig> readServerListOrNone(const QString& path) {
    try {
        const std::optional<QByteArray> bytes = readRegularFile(path);
        if (bytes)
            return parseServerList(*bytes);
    } catch (const std::exception&) {
    }
    return {};
}

constexpr auto kFileLockPoll = std::chrono::milliseconds(20);
constexpr int kFileLockAttempts = 250; // 5 s

// The lock beside the settings file (file_lock.h): another instance of the app (another
// process) saving at the same moment waits for it, so each re-reads what the other wrote.
// Where no lock file can be made at all (a read-only or full disk) the save goes on without
// one: the write that follows fails with the disk's own words.
QCoro::Task<std::optional<FileLock>> lockSettingsFile(QString path) {
    const QString lockPath = path + QStringLiteral(".lock");
    for (int attempt = 0; attempt < kFileLockAttempts; ++attempt) {
        try {
            if (std::optional<FileLock> held = FileLock::tryLock(lockPath))
                co_return held;
        } catch (const FileSystemException&) {
            co_return std::nullopt;
        }
        co_await QCoro::sleepFor(kFileLockPoll);
    }
    throw FileSystemException("cannot lock " + path.toStdString() +
                              ": another instance holds the settings file");
}

// `choose` picks, from the list as it is in the file now, the index `config` replaces, or
// the list's size to add it. Any other entry naming the same server goes, so the list never
// holds one server twice.
QCoro::Task<void> saveInList(SSHConfig config,
                             std::function<std::size_t(const std::vector<SSHConfig>&)> choose,
                             QString path) {
    const auto fileLock = co_await lockSettingsFile(path);
    std::vector<SSHConfig> servers = readServerListOrNone(path);

    // A legacy entry belongs to the file about to be replaced: give it that file's key
    // before the file names another server.
    const QString service = ConfigManager::kKeychainService;
    std::size_t at = std::min(choose(servers), servers.size());
    if (!servers.empty()) {
        const auto moved = co_await readServerPassword(servers.front());
        if (isFailure(moved))
            throw KeychainException(keychain_entry::describe(moved).toStdString());
        // An old file's own "password" member goes with the rewrite: when the first server
        // stays, its password moves to its entry first, or the save would lose it.
        if (moved.status == Status::NotFound && at != 0 && !servers.front().password.isEmpty())
            co_await keychain_entry::write(service, ConfigManager::keychainKey(servers.front()),
                                           servers.front().password);
    }
    SSHConfig stored = config;
    stored.password.clear();
    if (at == servers.size())
        servers.push_back(stored);
    else
        servers[at] = stored;
    for (std::size_t i = servers.size(); i-- > 0;) {
        if (i != at && sameServer(servers[i], config)) {
            servers.erase(servers.begin() + std::ptrdiff_t(i));
            if (i < at)
                --at;
        }
    }
    const QByteArray bytes = encodeServerList(servers);

    const QString key = ConfigManager::keychainKey(config);
    const keychain_entry::Outcome before = co_await keychain_entry::read(service, key);
    if (isFailure(before))
        throw KeychainException(keychain_entry::describe(before).toStdString());
    co_await keychain_entry::write(service, key, config.password);
    std::exception_ptr fileFailure;
    try {
        writeFileAtomically(path, bytes);
    } catch (...) {
        fileFailure = std::current_exception();
    }
    if (fileFailure) {
        // The file still names its old servers; this server's entry gets back what it
        // held, so a later save of this server starts from the same pair.
        std::exception_ptr undoFailure;
        try {
            if (before.status == Status::Found)
                co_await keychain_entry::write(service, key, before.text);
            else
                co_await keychain_entry::remove(service, key);
        } catch (...) {
            undoFailure = std::current_exception();
        }
        if (undoFailure) {
            try {
                std::rethrow_exception(undoFailure);
            } catch (const std::exception& e) {
                logLine(QStringLiteral("恢复SSH密码失败: ") + failureText(e));
            }
        }
        std::rethrow_exception(fileFailure);
    }
    // The key's passphrase goes with the file that names the key; an empty one (or another
    // login) leaves no entry behind.
    const QString phraseKey = ConfigManager::passphraseKeychainKey(config);
    if (config.login == SSHConfig::Login::KeyFile && !config.passphrase.isEmpty())
        co_await keychain_entry::write(service, phraseKey, config.passphrase);
    else
        co_await keychain_entry::remove(service, phraseKey);
    logLine(QStringLiteral("SSH配置已保存到: ") + path);
}

QCoro::Task<void> saveLogged(SSHConfig config,
                             std::function<std::size_t(const std::vector<SSHConfig>&)> choose,
                             QCoro::Task<QString> path) {
    try {
        const auto guard = co_await storeMutex().lock();
        co_await saveInList(std::move(config), std::move(choose), co_await std::move(path));
    } catch (const std::exception& e) {
        logLine(QStringLiteral("保存SSH配置失败: ") + failureText(e));
        throw;
    }
}

} // namespace

QCoro::Task<void> ConfigManager::saveSSHConfig(SSHConfig config) {
    // The first server is the one the one-server file names.
    std::function<std::size_t(const std::vector<SSHConfig>&)> first =
        [](const std::vector<SSHConfig>&) { return std::size_t(0); };
    return saveLogged(std::move(config), std::move(first), _localFile());
}

QCoro::Task<void> ConfigManager::saveServer(SSHConfig server, std::optional<SSHConfig> replacing) {
    std::function<std::size_t(const std::vector<SSHConfig>&)> place =
        [replacing](const std::vector<SSHConfig>& list) {
            if (replacing)
                for (std::size_t i = 0; i < list.size(); ++i)
                    if (sameServer(list[i], *replacing))
                        return i;
            return list.size();
        };
    return saveLogged(std::move(server), std::move(place), _localFile());
}

QCoro::Task<std::vector<SSHConfig>> ConfigManager::loadServers() {
    std::vector<SSHConfig> servers;
    try {
        const auto guard = co_await storeMutex().lock();
        const QString path = co_await _localFile();
        if (!fileExists(path)) {
            logLine(QStringLiteral("配置文件不存在"));
            co_return servers;
        }
        const std::optional<QByteArray> bytes = readRegularFile(path);
        if (!bytes)
            throw FileSystemException("cannot read " + path.toStdString() + ": the file vanished");
        servers = parseServerList(*bytes);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            // Only the first server can own the legacy entry (it was saved with the one-server
            // file); the others read their own entry or none.
            keychain_entry::Outcome outcome;
            if (i == 0)
                outcome = co_await readServerPassword(servers[i]);
            else
                outcome = co_await keychain_entry::read(kKeychainService, keychainKey(servers[i]));
            if (outcome.status == Status::Found)
                servers[i].password = outcome.text;
            if (servers[i].login == SSHConfig::Login::KeyFile) {
                const keychain_entry::Outcome phrase = co_await keychain_entry::read(
                    kKeychainService, passphraseKeychainKey(servers[i]));
                if (phrase.status == Status::Found)
                    servers[i].passphrase = phrase.text;
            } else if (isFailure(outcome))
                throw KeychainException(
                    ("无法读取已保存的密码: " + keychain_entry::describe(outcome)).toStdString());
        }
    } catch (const std::exception& e) {
        logLine(QStringLiteral("加载SSH配置失败: ") + failureText(e));
        throw;
    }
    co_return servers;
}

QCoro::Task<void> ConfigManager::deleteServer(SSHConfig server) {
    try {
        const auto guard = co_await storeMutex().lock();
        const QString path = co_await _localFile();
        const auto fileLock = co_await lockSettingsFile(path);
        std::vector<SSHConfig> servers = readServerListOrNone(path);
        if (!servers.empty() && sameServer(servers.front(), server)) {
            // The legacy entry, if any, is the first server's: move it to that server's key so
            // that removing the key removes the password.
            const auto moved = co_await readServerPassword(servers.front());
            if (isFailure(moved))
                throw KeychainException(keychain_entry::describe(moved).toStdString());
        }
        std::erase_if(servers, [&](const SSHConfig& s) { return sameServer(s, server); });
        // The file first: once it no longer names the server, its password goes. Killed in
        // between, an entry no server uses is left, never a server without its password.
        if (servers.empty()) {
            if (fileExists(path) && !QFile::remove(path))
                throw FileSystemException("cannot remove " + path.toStdString());
        } else {
            writeFileAtomically(path, encodeServerList(servers));
        }
        co_await keychain_entry::remove(kKeychainService, keychainKey(server));
        co_await keychain_entry::remove(kKeychainService, passphraseKeychainKey(server));
        logLine(QStringLiteral("已删除服务器: ") + serverLabel(server));
    } catch (const std::exception& e) {
        logLine(QStringLiteral("删除服务器失败: ") + failureText(e));
        throw;
    }
}

QCoro::Task<std::optional<QString>> ConfigManager::probeCredentialStore() {
    const keychain_entry::Outcome outcome =
        co_await keychain_entry::read(kKeychainService, kLegacyKeychainKey);
    if (!isFailure(outcome))
        co_return std::nullopt;
    co_return QString::fromStdString(
        KeychainException(keychain_entry::describe(outcome).toStdString()).text());
}

} // namespace sshclock
