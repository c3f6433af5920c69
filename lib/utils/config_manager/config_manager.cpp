#include "config_manager.h"

#include <QDir>
#include <QUrl>

#include "async_mutex.h"
#include "failure_text.h"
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

QCoro::Task<void> ConfigManager::saveSSHConfig(SSHConfig config) {
    try {
        const auto guard = co_await storeMutex().lock();
        const QString path = co_await _localFile();
        const QByteArray bytes = encodeSettingsFile(config);

        // A legacy entry belongs to the file about to be replaced: give it that file's key
        // before the file names another server.
        std::optional<SSHConfig> previous;
        try {
            previous = readSettingsFile(path);
        } catch (const std::exception&) {
            // An unreadable old file has no server to give the legacy entry to.
        }
        if (previous) {
            const auto moved = co_await readServerPassword(*previous);
            if (isFailure(moved))
                throw KeychainException(keychain_entry::describe(moved).toStdString());
        }

        const QString key = keychainKey(config);
        const keychain_entry::Outcome before = co_await keychain_entry::read(kKeychainService, key);
        if (isFailure(before))
            throw KeychainException(keychain_entry::describe(before).toStdString());
        co_await keychain_entry::write(kKeychainService, key, config.password);
        std::exception_ptr fileFailure;
        try {
            writeFileAtomically(path, bytes);
        } catch (...) {
            fileFailure = std::current_exception();
        }
        if (fileFailure) {
            // The file still names its old server; this server's entry gets back what it
            // held, so a later save of this server starts from the same pair.
            std::exception_ptr undoFailure;
            try {
                if (before.status == Status::Found)
                    co_await keychain_entry::write(kKeychainService, key, before.text);
                else
                    co_await keychain_entry::remove(kKeychainService, key);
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
        const QString phraseKey = passphraseKeychainKey(config);
        if (config.login == SSHConfig::Login::KeyFile && !config.passphrase.isEmpty())
            co_await keychain_entry::write(kKeychainService, phraseKey, config.passphrase);
        else
            co_await keychain_entry::remove(kKeychainService, phraseKey);
        logLine(QStringLiteral("SSH配置已保存到: ") + path);
    } catch (const std::exception& e) {
        logLine(QStringLiteral("保存SSH配置失败: ") + failureText(e));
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
