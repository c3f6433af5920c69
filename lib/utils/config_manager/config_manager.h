#pragma once

// The connection settings: host, port and user name in "ssh_config.json" in the current
// working directory, the password in the OS credential store under the key of the server
// the file names (user name, host and port), so a password is only ever read for its own
// server.

#include <optional>
#include <vector>

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include "atomic_file.h"
#include "error.h"

namespace sshclock {

// FileSystemException (atomic_file.h): the settings file or its directory could not be
// reached (working directory gone, file unreadable or not a regular file, write or rename
// refused, disk full). The message names the path and gives the platform's own text.

// The credential store could not be read or written: it is locked, unavailable (no session
// bus, no Secret Service) or gave no answer in time. The message says which, then the
// store's own words.
SSHCLOCK_ERROR_KIND(KeychainException);

struct SSHConfig {
    // How the login goes (the settings form's 登录方式).
    enum class Login { Password, KeyFile, Agent };

    QString host;
    QString port;
    QString username;
    // With a key or the agent: the user's password for sudo (optional).
    QString password;
    Login login = Login::Password;
    QString keyFile;    // Login::KeyFile: the private key file's path
    QString passphrase; // Login::KeyFile: its passphrase, kept in the credential store

    SSHConfig() = default;
    SSHConfig(QString host, QString port, QString username, QString password)
        : host(std::move(host)), port(std::move(port)), username(std::move(username)),
          password(std::move(password)) {}

    // Absent or null members take their defaults ("" / "22" / "" / "", login "password");
    // a member of any other type than string, or a login that is none of "password", "key"
    // and "agent", throws FormatException.
    static SSHConfig fromJson(const QJsonObject& json);

    bool operator==(const SSHConfig&) const = default;
};

// How screens and logs name a server: "USER@HOST:PORT", the texts as saved.
QString serverLabel(const SSHConfig& server);
// The same server: host, port and user name equal (the password aside).
bool sameServer(const SSHConfig& a, const SSHConfig& b);

// The file's bytes for a record: compact JSON, members "host", "port", "username" in this
// order, then for a key or agent login "login" ("key" / "agent") and for a key "key_file";
// UTF-8 without byte-order mark and without a line end. The password and passphrase are left
// out. A password login's bytes are what they always were.
// Written by hand, not through QJsonDocument: settings_json.cpp says why.
QByteArray encodeSettingsFile(const SSHConfig& config);

// Reads the file's bytes into a record (password from an old "password" member, else "").
// Skips a leading UTF-8 byte-order mark. Throws FormatException for bytes that are not
// UTF-8, text that is not JSON (reason and offset only, never the content), a top-level
// value that is not an object, or a member that is neither absent, null nor a string.
SSHConfig parseSettingsFile(const QByteArray& bytes);

// The saved server list. The first server is the top-level "host", "port" and "username" as
// above, so a reader of the one-server file still finds it; the second and later ones are the
// objects of an added member "servers" (the same three members each, in the same order). A
// list of one is written exactly as encodeSettingsFile writes it, with no "servers" member.
QByteArray encodeServerList(const std::vector<SSHConfig>& servers);
// The list in the file (never empty: the top-level server first). Throws FormatException as
// parseSettingsFile does, and for a "servers" member that is not an array of objects.
std::vector<SSHConfig> parseServerList(const QByteArray& bytes);

// The settings file was read but its password could not be, because the credential store is
// locked, unavailable or did not answer in time. Carries the file's host, port and user name
// (the password empty) so the settings screen can show them; a sync must not connect.
class PasswordUnavailableException : public KeychainException {
public:
    PasswordUnavailableException(std::string message, SSHConfig settings)
        : KeychainException(std::move(message)), _settings(std::move(settings)) {}
    const SSHConfig& settings() const { return _settings; }

private:
    SSHConfig _settings;
};

class ConfigManager {
public:
    ConfigManager() = delete;

    // The file's name inside the working directory.
    static const QString kConfigFileName;

    // Never fails: a missing file logs "配置文件不存在", any other failure logs
    // "加载SSH配置失败: " + the failure's text; both give no settings.
    //
    // The password is the entry under the file's server key. When there is none but the
    // legacy entry (one entry for every server, as older versions kept it) exists, the legacy
    // entry is moved to the file's server key, once. With neither, the file's own "password"
    // member or empty text stands.
    static QCoro::Task<std::optional<SSHConfig>> loadSSHConfig();
    // The same, except that a password the store cannot give (locked, unavailable, no answer
    // in time) throws PasswordUnavailableException after the log line, instead of giving no
    // settings. What the screens use: they tell the operator why, and connect nowhere.
    static QCoro::Task<std::optional<SSHConfig>> loadSSHConfigOrStoreFailure();
    // Logs "SSH配置已保存到: " + path, or "保存SSH配置失败: " + text and rethrows.
    //
    // Writes the password under the new server's key first and the file second; when the
    // file cannot be written, the entry gets its previous content back (or is removed when
    // there was none). Killed at any moment, the file names a server whose entry holds that
    // server's password (the old pair or the new one). No other server's entry is touched,
    // except that a legacy entry first moves to the server of the file being replaced.
    //
    // With several servers saved, this replaces the first one and keeps the others.
    static QCoro::Task<void> saveSSHConfig(SSHConfig config);

    // Every saved server in the file's order, each with its password from its own entry (the
    // first one also from the legacy entry, as loadSSHConfig). No file: an empty list, after
    // the log line "配置文件不存在". Any other failure (file, format, credential store) logs
    // "加载SSH配置失败: " + its text and is thrown.
    static QCoro::Task<std::vector<SSHConfig>> loadServers();
    // Saves `server` as saveSSHConfig does (entry first, then the file, the entry restored
    // when the file cannot be written), in the place of the saved server with the same host,
    // port and user name as `replacing`, or at the end of the list (no `replacing`, or it is
    // no longer saved). The file is re-read under a lock file beside it ("ssh_config.json.lock")
    // that every save and delete holds, so two instances of the app saving at once each keep
    // the other's servers. Another entry naming the same server as `server` is dropped.
    static QCoro::Task<void> saveServer(SSHConfig server, std::optional<SSHConfig> replacing);
    // Removes the server (same host, port and user name) from the list, then its password
    // entry; known_hosts is not touched. Removing the last server removes the file. Logs
    // "已删除服务器: USER@HOST:PORT", or "删除服务器失败: " + text and rethrows.
    static QCoro::Task<void> deleteServer(SSHConfig server);
    static QCoro::Task<QString> getConfigPath();

    // The credential store's service name for the app's entries, and the key of the entry
    // that holds the password of the server a record names: "ssh_password:" then user name,
    // "@", host, ":", port, each percent-encoded so no two servers share a key.
    static const QString kKeychainService;
    static QString keychainKey(const SSHConfig& server);
    // The entry that holds the key file's passphrase: "ssh_passphrase:" and the same server
    // part as keychainKey.
    static QString passphraseKeychainKey(const SSHConfig& server);
    // The one entry older versions kept for every server; read only to be migrated.
    static const QString kLegacyKeychainKey;

    // Asks the credential store once; returns the error text when it cannot be reached.
    // A missing entry counts as reachable.
    static QCoro::Task<std::optional<QString>> probeCredentialStore();

private:
    static QCoro::Task<QString> _localPath();
    static QCoro::Task<QString> _localFile();
};

} // namespace sshclock
