#pragma once

// The connection settings: host, port and user name in "ssh_config.json" in the current
// working directory, the password in one entry of the OS credential store.

#include <optional>

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include "error.h"

namespace sshclock {

// The settings file or its directory could not be reached (working directory gone, file
// unreadable, write or rename refused). The message is the platform's own description.
SSHCLOCK_ERROR_KIND(FileSystemException);
// The credential store could not be read or written (no session bus, no Secret Service,
// access denied). The message is the store's own description.
SSHCLOCK_ERROR_KIND(KeychainException);

struct SSHConfig {
    QString host;
    QString port;
    QString username;
    QString password;

    SSHConfig() = default;
    SSHConfig(QString host, QString port, QString username, QString password)
        : host(std::move(host)), port(std::move(port)), username(std::move(username)),
          password(std::move(password)) {}

    // Absent or null members take their defaults ("" / "22" / "" / ""); a member of any
    // other type than string throws FormatException.
    static SSHConfig fromJson(const QJsonObject& json);

    bool operator==(const SSHConfig&) const = default;
};

// The file's bytes for a record: compact JSON, members "host", "port", "username" in this
// order, UTF-8 without byte-order mark and without a line end. The password is left out.
QByteArray encodeSettingsFile(const SSHConfig& config);

// Reads the file's bytes into a record (password from an old "password" member, else "").
// Skips a leading UTF-8 byte-order mark. Throws FormatException for bytes that are not
// UTF-8, text that is not JSON (reason and offset only, never the content), a top-level
// value that is not an object, or a member that is neither absent, null nor a string.
SSHConfig parseSettingsFile(const QByteArray& bytes);

class ConfigManager {
public:
    ConfigManager() = delete;

    // The file's name inside the working directory.
    static const QString kConfigFileName;

    // Never fails: a missing file logs "配置文件不存在", any other failure logs
    // "加载SSH配置失败: " + the failure's text; both give no settings.
    static QCoro::Task<std::optional<SSHConfig>> loadSSHConfig();
    // Logs "SSH配置已保存到: " + path, or "保存SSH配置失败: " + text and rethrows.
    static QCoro::Task<void> saveSSHConfig(SSHConfig config);
    static QCoro::Task<QString> getConfigPath();

    // The credential store entry (service and key) that holds the password.
    static const QString kKeychainService;
    static const QString kKeychainKey;

    // Asks the credential store once; returns the error text when it cannot be reached.
    // A missing entry counts as reachable.
    static QCoro::Task<std::optional<QString>> probeCredentialStore();

private:
    static QCoro::Task<QString> _localPath();
    static QCoro::Task<QString> _localFile();
};

} // namespace sshclock
