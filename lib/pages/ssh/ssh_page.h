#pragma once

// The connection settings screen's state. SSHPageView.qml makes one per visit and only draws
// it: the four field texts, their validation messages, the two flags and the settings file's
// path. The three actions (load on opening, save, test) are fire-and-forget tasks that catch
// everything; once the screen is gone they still run to their end but touch nothing of it.

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "host_key_prompt.h"
#include "screen_services.h"

namespace sshclock {

class SSHPage : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // The four field texts; the view writes them back as the operator types.
    Q_PROPERTY(QString _hostController READ hostText WRITE setHostText NOTIFY hostTextChanged)
    Q_PROPERTY(QString _portController READ portText WRITE setPortText NOTIFY portTextChanged)
    Q_PROPERTY(QString _usernameController READ usernameText WRITE setUsernameText NOTIFY
                   usernameTextChanged)
    Q_PROPERTY(QString _passwordController READ passwordText WRITE setPasswordText NOTIFY
                   passwordTextChanged)
    // The login method (0 密码, 1 密钥文件, 2 SSH 代理), the key file's path and its passphrase.
    // With a key or the agent the password is optional: it is sudo's for a user other than root.
    Q_PROPERTY(int _loginMethod READ loginMethod WRITE setLoginMethod NOTIFY loginMethodChanged)
    Q_PROPERTY(
        QString _keyFileController READ keyFileText WRITE setKeyFileText NOTIFY keyFileTextChanged)
    Q_PROPERTY(QString _passphraseController READ passphraseText WRITE setPassphraseText NOTIFY
                   passphraseTextChanged)
    Q_PROPERTY(QString keyFileMessage READ keyFileMessage NOTIFY messagesChanged)

    // The message under each field after the last test press; empty when the field was valid
    // (or before the first press).
    Q_PROPERTY(QString hostMessage READ hostMessage NOTIFY messagesChanged)
    Q_PROPERTY(QString portMessage READ portMessage NOTIFY messagesChanged)
    Q_PROPERTY(QString usernameMessage READ usernameMessage NOTIFY messagesChanged)
    Q_PROPERTY(QString passwordMessage READ passwordMessage NOTIFY messagesChanged)

    Q_PROPERTY(bool _isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool _isConnected READ isConnected NOTIFY isConnectedChanged)

    // The settings file's full path, looked up anew at every flag change. hasConfigPath is
    // false until the first answer and after a failed lookup.
    Q_PROPERTY(bool hasConfigPath READ hasConfigPath NOTIFY configPathChanged)
    Q_PROPERTY(QString configPath READ configPath NOTIFY configPathChanged)

    // Why the saved password could not be loaded (the credential store is locked,
    // unavailable or gave no answer); empty when it was, or when nothing was saved.
    Q_PROPERTY(
        QString passwordStoreProblem READ passwordStoreProblem NOTIFY passwordStoreProblemChanged)

    // The example under the empty host field.
    Q_PROPERTY(QString hostHint READ hostHint CONSTANT)

    // Under the buttons until the next save or test: the last failure's explanation, and the
    // host key the last test recorded, if it recorded one.
    Q_PROPERTY(QString explanation READ explanation NOTIFY explanationChanged)
    // The known_hosts file the tests use, shown under the settings file's path.
    Q_PROPERTY(QString knownHostsPath READ knownHostsPath CONSTANT)
    // The "主机密钥已改变" dialog's state.
    Q_PROPERTY(sshclock::HostKeyPrompt* hostKeyPrompt READ hostKeyPrompt CONSTANT)

    // The saved servers ("USER@HOST:PORT" each, in the file's order) and which one the form
    // edits; -1 while the form is a new server's ("添加服务器", or nothing saved yet).
    Q_PROPERTY(QStringList serverLabels READ serverLabels NOTIFY serversChanged)
    Q_PROPERTY(int selectedServer READ selectedServer NOTIFY serversChanged)
    // Whether this build keeps a list (the app's store does; a stand-in may not).
    Q_PROPERTY(bool hasServerList READ hasServerList CONSTANT)
    // The delete confirmation: its question naming the server while open, else empty.
    Q_PROPERTY(QString deleteQuestion READ deleteQuestion NOTIFY deleteQuestionChanged)

public:
    static inline const QString kInitialHost = QStringLiteral("192.168.1.100");
    static inline const QString kHostHint = QStringLiteral("例如: 192.168.1.100");
    static inline const QString kTestCommand =
        QStringLiteral("echo \"SSH connection test successful\"");

    // The port rule of the form: a number from 1 to 65535 read by tryParseInteger.
    static std::optional<quint16> readPort(const QString& text);

    explicit SSHPage(QObject* parent = nullptr);
    ~SSHPage() override;

    QString hostText() const { return _hostController; }
    QString portText() const { return _portController; }
    QString usernameText() const { return _usernameController; }
    QString passwordText() const { return _passwordController; }
    void setHostText(const QString& text);
    void setPortText(const QString& text);
    void setUsernameText(const QString& text);
    void setPasswordText(const QString& text);
    int loginMethod() const { return int(_login); }
    void setLoginMethod(int method);
    QString keyFileText() const { return _keyFileController; }
    void setKeyFileText(const QString& text);
    QString passphraseText() const { return _passphraseController; }
    void setPassphraseText(const QString& text);
    QString keyFileMessage() const { return _keyFileMessage; }
    // The file chooser's answer (a file: URL) as a local path in the key file field.
    Q_INVOKABLE void _chooseKeyFile(const QUrl& url);

    QString hostMessage() const { return _hostMessage; }
    QString portMessage() const { return _portMessage; }
    QString usernameMessage() const { return _usernameMessage; }
    QString passwordMessage() const { return _passwordMessage; }

    bool isLoading() const { return _isLoading; }
    bool isConnected() const { return _isConnected; }
    bool hasConfigPath() const { return _configPath.has_value(); }
    QString configPath() const { return _configPath.value_or(QString()); }
    QString hostHint() const { return kHostHint; }
    QString passwordStoreProblem() const { return _passwordStoreProblem; }
    QString explanation() const { return _explanation; }
    QString knownHostsPath() const;
    HostKeyPrompt* hostKeyPrompt() { return &_hostKeyPrompt; }

    // The dialog's "删除旧密钥并重新连接": replaces the old records of the host and port by the
    // key the dialog showed (HostKeyPrompt::forget) and
    // runs the test once more, which accepts that key only. The task never throws.
    Q_INVOKABLE void _forgetHostKeyAndRetry();
    QCoro::Task<void> forgetHostKeyAndRetry();

    QStringList serverLabels() const;
    int selectedServer() const { return _selected; }
    bool hasServerList() const;
    QString deleteQuestion() const { return _deleteQuestion; }
    const std::vector<SSHConfig>& servers() const { return _servers; }

    // Fills the form with a saved server (its password too); out of range does nothing.
    Q_INVOKABLE void _selectServer(int index);
    // "添加服务器": an empty form (port 22) that a save adds to the list.
    Q_INVOKABLE void _addServer();
    // "删除服务器": opens the confirmation for the server the form edits (none for a new one).
    Q_INVOKABLE void _askDeleteServer();
    // The confirmation's answer; "删除" removes the server and its saved password.
    Q_INVOKABLE void _answerDelete(bool confirmed);
    QCoro::Task<void> answerDelete(bool confirmed);
    // Reads the list again (after opening, a save or a delete) and selects `select` in it.
    QCoro::Task<void> reloadServers(std::optional<SSHConfig> select);

    // The form's role: validates all four fields at once, sets the four messages and tells
    // whether every field is valid.
    Q_INVOKABLE bool _validateForm();

    // The view's actions: each starts its task and returns at once.
    Q_INVOKABLE void _saveConfig();
    Q_INVOKABLE void _testConnection();

    // The same actions as tasks, for callers that want to know when the work has ended.
    // The tasks never throw, and they run to their end after the screen is gone.
    QCoro::Task<void> loadSavedConfig();
    QCoro::Task<void> saveConfig();
    QCoro::Task<void> testConnection();

signals:
    void hostTextChanged();
    void portTextChanged();
    void usernameTextChanged();
    void passwordTextChanged();
    void loginMethodChanged();
    void keyFileTextChanged();
    void passphraseTextChanged();
    void messagesChanged();
    void isLoadingChanged();
    void isConnectedChanged();
    void configPathChanged();
    void passwordStoreProblemChanged();
    void explanationChanged();
    void serversChanged();
    void deleteQuestionChanged();

private:
    // The host field without the white space around it: what a test connects to and a save
    // keeps.
    QString hostForUse() const;
    void setLoading(bool value);
    void setConnected(bool value);
    // Asks for the settings file's path again; a newer question's answer always wins.
    void refreshConfigPath();
    QCoro::Task<void> lookUpConfigPath(quint64 ticket);

    QString _hostController = kInitialHost;
    QString _portController = QStringLiteral("22");
    QString _usernameController = QStringLiteral("root");
    QString _passwordController;
    SSHConfig::Login _login = SSHConfig::Login::Password;
    QString _keyFileController;
    QString _passphraseController;
    QString _keyFileMessage;
    // The form as a record (the texts exactly as they stand).
    SSHConfig formRecord() const;

    QString _hostMessage;
    QString _portMessage;
    QString _usernameMessage;
    QString _passwordMessage;

    bool _isLoading = false;
    bool _isConnected = false;

    QString _passwordStoreProblem;
    void setExplanation(const QString& text);
    QString _explanation;
    HostKeyPrompt _hostKeyPrompt;
    std::optional<std::uint64_t> _retryLearntMark; // set by forgetHostKeyAndRetry()
    void showServer(const SSHConfig& server);
    std::vector<SSHConfig> _servers;
    int _selected = -1;
    QString _deleteQuestion;
    bool _deleting = false;
    std::optional<QString> _configPath;
    quint64 _pathTicketsIssued = 0;
    quint64 _pathTicketShown = 0;
};

} // namespace sshclock
