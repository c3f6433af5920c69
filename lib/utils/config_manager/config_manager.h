#pragma once

// The connection settings: host, port and user name in "ssh_config.json" in the current
// working directory, the password in one entry of the OS credential store.

#include <optional>

#include <QJsonObject>
#include <QString>
#include <QCoroTask>

namespace sshclock {

struct SSHConfig {
    QString host;
    QString port;
    QString username;
    QString password;

    SSHConfig() = default;
    SSHConfig(QString host, QString port, QString username, QString password)
        : host(std::move(host)), port(std::move(port)), username(std::move(username)),
          password(std::move(password)) {}

    // The object the file holds: "host", "port", "username" in this order; never the password.
    QJsonObject toJson() const;
    // Absent or null members take their defaults ("" / "22" / "" / ""); a member of any
    // other type than string throws FormatException.
    static SSHConfig fromJson(const QJsonObject& json);

    bool operator==(const SSHConfig&) const = default;
};

class ConfigManager {
public:
    ConfigManager() = delete;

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
    static QCoro::Task<std::optional<QString>> probeCredentialStore();

private:
    static QCoro::Task<QString> _localPath();
    static QCoro::Task<QString> _localFile();
};

} // namespace sshclock
