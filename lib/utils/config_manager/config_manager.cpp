#include "config_manager.h"

#include <QDir>

#include "async_mutex.h"
#include "keychain_entry.h"
#include "log.h"
#include "settings_file.h"

namespace sshclock {

const QString ConfigManager::kConfigFileName = QStringLiteral("ssh_config.json");
const QString ConfigManager::kKeychainService = QStringLiteral("sshclock");
const QString ConfigManager::kKeychainKey = QStringLiteral("ssh_password");

namespace {

// Every load and save holds this for its whole run (see async_mutex.h).
AsyncMutex& storeMutex() {
    static AsyncMutex mutex;
    return mutex;
}

QString failureText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

} // namespace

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
    try {
        const auto guard = co_await storeMutex().lock();
        const QString path = co_await _localFile();
        if (!settings_file::exists(path)) {
            logLine(QStringLiteral("配置文件不存在"));
            co_return std::nullopt;
        }
        SSHConfig config = parseSettingsFile(settings_file::readAll(path));
        if (std::optional<QString> stored =
                co_await keychain_entry::read(kKeychainService, kKeychainKey))
            config.password = std::move(*stored);
        co_return config;
    } catch (const std::exception& e) {
        logLine(QStringLiteral("加载SSH配置失败: ") + failureText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<void> ConfigManager::saveSSHConfig(SSHConfig config) {
    try {
        const auto guard = co_await storeMutex().lock();
        const QString path = co_await _localFile();
        co_await keychain_entry::write(kKeychainService, kKeychainKey, config.password);
        settings_file::writeAtomically(path, encodeSettingsFile(config));
        logLine(QStringLiteral("SSH配置已保存到: ") + path);
    } catch (const std::exception& e) {
        logLine(QStringLiteral("保存SSH配置失败: ") + failureText(e));
        throw;
    }
}

QCoro::Task<std::optional<QString>> ConfigManager::probeCredentialStore() {
    const keychain_entry::Outcome outcome =
        co_await keychain_entry::readOutcome(kKeychainService, kKeychainKey);
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    co_return QString::fromStdString(
        KeychainException(keychain_entry::describe(outcome).toStdString()).text());
}

} // namespace sshclock
