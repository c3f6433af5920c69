#include "ssh_page.h"

#include <exception>
#include <memory>

#include <QPointer>
#include <QUrl>

#include "failure_text.h"
#include "int_reader.h"
#include "login_guard.h"
#include "notices.h"
#include "port_text.h"
#include "secret_text_accessible.h"

namespace sshclock {

namespace {

QCoro::Task<std::optional<QString>> yieldText(std::optional<QString> text) {
    co_return text;
}

} // namespace

std::optional<quint16> SSHPage::readPort(const QString& text) {
    // The form reads its field as the settings file always has (white space, a sign, hex);
    // the range is the one every port has.
    const auto number = tryParseInteger(text);
    return number ? portInRange(*number) : std::nullopt;
}

QString SSHPage::hostForUse() const {
    // A name with a space before or after it is never meant: the known-host store refuses
    // such a name, and the connection would fail with nothing to show why.
    return _hostController.trimmed();
}

SSHPage::SSHPage(QObject* parent) : QObject(parent) {
    // Before the view's fields are first asked for their accessible interface.
    installSecretTextAccessibility();
    // The first draw shows the initial texts; the saved settings replace them when they come.
    loadSavedConfig();
    refreshConfigPath();
}

SSHPage::~SSHPage() {
    // The field texts go in the order the form lists them.
    _hostController.clear();
    _portController.clear();
    _usernameController.clear();
    _passwordController.clear();
}

void SSHPage::setHostText(const QString& text) {
    if (text == _hostController)
        return;
    _hostController = text;
    emit hostTextChanged();
}

void SSHPage::setPortText(const QString& text) {
    if (text == _portController)
        return;
    _portController = text;
    emit portTextChanged();
}

void SSHPage::setUsernameText(const QString& text) {
    if (text == _usernameController)
        return;
    _usernameController = text;
    emit usernameTextChanged();
}

void SSHPage::setLoginMethod(int method) {
    if (method < 0 || method > 2 || method == int(_login))
        return;
    _login = SSHConfig::Login(method);
    emit loginMethodChanged();
}

void SSHPage::setKeyFileText(const QString& text) {
    if (text == _keyFileController)
        return;
    _keyFileController = text;
    emit keyFileTextChanged();
}

void SSHPage::setPassphraseText(const QString& text) {
    if (text == _passphraseController)
        return;
    _passphraseController = text;
    emit passphraseTextChanged();
}

void SSHPage::_chooseKeyFile(const QUrl& url) {
    if (url.isLocalFile())
        setKeyFileText(url.toLocalFile());
}

SSHConfig SSHPage::formRecord() const {
    SSHConfig config(_hostController, _portController, _usernameController, _passwordController);
    config.login = _login;
    if (_login == SSHConfig::Login::KeyFile) {
        config.keyFile = _keyFileController;
        config.passphrase = _passphraseController;
    }
    return config;
}

void SSHPage::setPasswordText(const QString& text) {
    if (text == _passwordController)
        return;
    _passwordController = text;
    emit passwordTextChanged();
}

bool SSHPage::_validateForm() {
    // The host is used without the white space around it (see hostForUse), so a host of
    // spaces is no host; for the other fields empty means no characters at all.
    _hostMessage = hostForUse().isEmpty() ? QStringLiteral("请输入服务器地址") : QString();
    if (_portController.isEmpty())
        _portMessage = QStringLiteral("请输入端口号");
    else if (!readPort(_portController))
        _portMessage = QStringLiteral("请输入有效的端口号 (1-65535)");
    else
        _portMessage.clear();
    _usernameMessage = _usernameController.isEmpty() ? QStringLiteral("请输入用户名") : QString();
    // With a key or the agent the password is sudo's, and optional.
    _passwordMessage = _login == SSHConfig::Login::Password && _passwordController.isEmpty()
                           ? QStringLiteral("请输入密码")
                           : QString();
    _keyFileMessage = _login == SSHConfig::Login::KeyFile && _keyFileController.isEmpty()
                          ? QStringLiteral("请选择密钥文件")
                          : QString();
    emit messagesChanged();
    return _hostMessage.isEmpty() && _portMessage.isEmpty() && _usernameMessage.isEmpty() &&
           _passwordMessage.isEmpty() && _keyFileMessage.isEmpty();
}

void SSHPage::_saveConfig() {
    saveConfig();
}

void SSHPage::_testConnection() {
    testConnection();
}

QCoro::Task<void> SSHPage::loadSavedConfig() {
    QPointer<SSHPage> self(this);
    auto load = screenServices().loadConfig;
    std::optional<SSHConfig> config;
    QString problem;
    try {
        config = co_await load();
    } catch (const PasswordUnavailableException& e) {
        // The file was read, its password was not: show the rest and say why.
        config = e.settings();
        problem = QString::fromStdString(e.message());
    } catch (...) {
        // The store logs its own failures and lets no other one out; a stray one changes
        // nothing.
        co_return;
    }
    if (!self || !config)
        co_return;
    if (problem != self->_passwordStoreProblem) {
        self->_passwordStoreProblem = problem;
        emit self->passwordStoreProblemChanged();
    }
    self->setHostText(config->host);
    self->setPortText(config->port);
    self->setUsernameText(config->username);
    self->setPasswordText(config->password);
    self->setLoginMethod(int(config->login));
    self->setKeyFileText(config->keyFile);
    self->setPassphraseText(config->passphrase);
    co_await self->reloadServers(*config);
}

bool SSHPage::hasServerList() const {
    const ScreenServices& h = screenServices();
    return h.loadServers && h.saveServer && h.deleteServer;
}

QStringList SSHPage::serverLabels() const {
    QStringList labels;
    for (const SSHConfig& server : _servers)
        labels << serverLabel(server);
    return labels;
}

QCoro::Task<void> SSHPage::reloadServers(std::optional<SSHConfig> select) {
    if (!hasServerList())
        co_return;
    QPointer<SSHPage> self(this);
    auto load = screenServices().loadServers;
    std::vector<SSHConfig> servers;
    try {
        servers = co_await load();
    } catch (...) {
        // Logged by the store; the form keeps what it shows, the list stays as it was.
        co_return;
    }
    if (!self)
        co_return;
    self->_servers = std::move(servers);
    self->_selected = -1;
    if (select)
        for (std::size_t i = 0; i < self->_servers.size(); ++i)
            if (sameServer(self->_servers[i], *select))
                self->_selected = int(i);
    emit self->serversChanged();
}

void SSHPage::showServer(const SSHConfig& server) {
    setHostText(server.host);
    setPortText(server.port);
    setUsernameText(server.username);
    setPasswordText(server.password);
    setLoginMethod(int(server.login));
    setKeyFileText(server.keyFile);
    setPassphraseText(server.passphrase);
    _keyFileMessage.clear();
    _hostMessage.clear();
    _portMessage.clear();
    _usernameMessage.clear();
    _passwordMessage.clear();
    emit messagesChanged();
    setExplanation({});
    setConnected(false);
    _hostKeyPrompt.dismiss();
}

void SSHPage::_selectServer(int index) {
    if (_isLoading || index < 0 || index >= int(_servers.size()))
        return;
    _selected = index;
    emit serversChanged();
    showServer(_servers[std::size_t(index)]);
}

void SSHPage::_addServer() {
    if (_isLoading)
        return;
    _selected = -1;
    emit serversChanged();
    showServer(SSHConfig(QString(), QStringLiteral("22"), QString(), QString()));
}

void SSHPage::_askDeleteServer() {
    if (_isLoading || _deleting || _selected < 0)
        return;
    _deleteQuestion = QStringLiteral("删除服务器 %1？它保存的密码也会删除。")
                          .arg(serverLabel(_servers[std::size_t(_selected)]));
    emit deleteQuestionChanged();
}

void SSHPage::_answerDelete(bool confirmed) {
    answerDelete(confirmed);
}

QCoro::Task<void> SSHPage::answerDelete(bool confirmed) {
    if (_deleteQuestion.isEmpty())
        co_return;
    _deleteQuestion.clear();
    emit deleteQuestionChanged();
    if (!confirmed || _deleting || _selected < 0 || _selected >= int(_servers.size()))
        co_return;
    QPointer<SSHPage> self(this);
    const SSHConfig server = _servers[std::size_t(_selected)];
    auto remove = screenServices().deleteServer;
    _deleting = true;
    std::exception_ptr failure;
    try {
        co_await remove(server);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    self->_deleting = false;
    if (failure) {
        Notices::instance()->show(QStringLiteral("删除服务器失败: ") + failureText(failure),
                                  Notices::Kind::Failure, failureExplanation(failure));
        co_return;
    }
    Notices::instance()->show(QStringLiteral("已删除服务器: ") + serverLabel(server));
    co_await self->reloadServers(std::nullopt);
    if (!self)
        co_return;
    // The form moves to the first server left, or to an empty one.
    if (!self->_servers.empty())
        self->_selectServer(0);
    else
        self->_addServer();
}

QCoro::Task<void> SSHPage::saveConfig() {
    // Like the test, a save cannot start while a test runs.
    if (_isLoading)
        co_return;
    QPointer<SSHPage> self(this);
    // The texts as they stand, the host without the white space around it: a save does not
    // validate.
    setHostText(hostForUse());
    const SSHConfig config = formRecord();
    setExplanation({});
    std::exception_ptr failure;
    const bool inList = hasServerList();
    // New settings (or the same ones saved again on purpose) may log in on their own again;
    // in a list of servers only this one's: the others keep any hold they have.
    if (!inList)
        loginGuard::lift();
    try {
        if (inList) {
            // In the place of the server the form was opened on; a new one goes at the end.
            auto save = screenServices().saveServer;
            std::optional<SSHConfig> replacing;
            if (_selected >= 0 && _selected < int(_servers.size()))
                replacing = _servers[std::size_t(_selected)];
            loginGuard::lift(config);
            if (replacing)
                loginGuard::lift(*replacing);
            co_await save(config, std::move(replacing));
        } else {
            auto save = screenServices().saveConfig;
            co_await save(config);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure && inList)
        co_await self->reloadServers(config);
    if (!self)
        co_return;
    if (failure) {
        const QString explanation = failureExplanation(failure);
        self->setExplanation(explanation);
        Notices::instance()->show(QStringLiteral("保存配置失败: ") + failureText(failure),
                                  Notices::Kind::Failure, explanation);
    } else
        Notices::instance()->show(QStringLiteral("配置已保存到本地文件"));
    // The password now in the store is the one just saved.
    if (!failure && !self->_passwordStoreProblem.isEmpty()) {
        self->_passwordStoreProblem.clear();
        emit self->passwordStoreProblemChanged();
    }
}

QCoro::Task<void> SSHPage::testConnection() {
    // A second test cannot start while one runs: the buttons are disabled, and an assistive
    // press on a disabled button still reaches us.
    if (_isLoading)
        co_return;
    if (!_validateForm())
        co_return;
    QPointer<SSHPage> self(this);
    setLoading(true);
    setExplanation({});
    _hostKeyPrompt.dismiss();

    const QString host = hostForUse();
    const qint64 port = *readPort(_portController);
    const QString username = _usernameController;
    // The password is read when the server asks for it, so text typed after the press counts.
    // Should the screen be gone by then, the text it held at the press stands in.
    // The password the login was given, for the login guard.
    auto given = std::make_shared<QString>(_passwordController);
    PasswordSource password = [self, given]() -> QCoro::Task<std::optional<QString>> {
        if (self)
            *given = self->_passwordController;
        co_return *given;
    };
    const SSHConfig record = formRecord();
    // The test logs in on purpose: its server's hold is lifted (with a list, the others keep
    // theirs), and its outcome noted below.
    if (hasServerList())
        loginGuard::lift(record);
    else
        loginGuard::lift();
    auto run = screenServices().runRemote;
    auto runWithLogin = screenServices().runWithLogin;
    // After the changed-key dialog the count from before its button, so that the key it
    // recorded is named with the outcome.
    const std::uint64_t learntMark = _retryLearntMark.value_or(ssh::KnownHostsStore::learntCount());
    _retryLearntMark.reset();
    std::exception_ptr failure;
    try {
        RemoteCommandResult result;
        if (record.login == SSHConfig::Login::Password) {
            result = co_await run(host, port, username, std::move(password), kTestCommand);
        } else {
            // A key login offers the password only where the server asks for one.
            const std::optional<QString> given = passwordOf(record);
            PasswordSource optional = [given] { return yieldText(given); };
            RemoteCommandOptions options;
            options.login = loginOptionsOf(record);
            result = co_await runWithLogin(host, port, username, std::move(optional), kTestCommand,
                                           std::move(options));
        }
        // Logged in and ran it; a stream cut before the server said how the test command
        // ended is no proof of a working connection (a non-zero status still is).
        serverConfirmedSuccess(result, "the test command", "whether it ran is unknown");
    } catch (...) {
        failure = std::current_exception();
    }
    loginGuard::noteOutcome(SSHConfig(host, QString::number(port), username, *given), failure);
    if (!self)
        co_return;
    // A key recorded on the way is named whatever the outcome: none is learnt unseen.
    const QString learnt = learntKeyLines(learntMark, host, port);
    if (failure) {
        const QString detail = joinLines({failureExplanation(failure), learnt});
        self->setConnected(false);
        self->setExplanation(detail);
        Notices::instance()->show(QStringLiteral("连接失败: ") + failureText(failure),
                                  Notices::Kind::Default, detail);
        self->_hostKeyPrompt.offer(failure);
    } else {
        self->setConnected(true);
        self->setExplanation(learnt);
        Notices::instance()->show(QStringLiteral("连接成功！"), Notices::Kind::Default, learnt);
    }
    self->setLoading(false);
}

QString SSHPage::knownHostsPath() const {
    const QString path = screenServices().knownHostsPath;
    return path.isEmpty() ? ssh::KnownHostsStore::defaultPath() : path;
}

void SSHPage::setExplanation(const QString& text) {
    if (text == _explanation)
        return;
    _explanation = text;
    emit explanationChanged();
}

void SSHPage::_forgetHostKeyAndRetry() {
    forgetHostKeyAndRetry();
}

QCoro::Task<void> SSHPage::forgetHostKeyAndRetry() {
    if (_isLoading || !_hostKeyPrompt.isOpen())
        co_return;
    QPointer<SSHPage> self(this);
    const std::uint64_t mark = ssh::KnownHostsStore::learntCount();
    const ssh::ForgetResult forgot = co_await _hostKeyPrompt.forget();
    if (!self)
        co_return;
    if (!forgot.done) {
        const QString text =
            QStringLiteral("删除旧密钥失败: ") + QString::fromStdString(forgot.detail);
        self->setExplanation(text);
        Notices::instance()->show(text, Notices::Kind::Failure);
        co_return;
    }
    self->_retryLearntMark = mark;
    co_await self->testConnection();
}

void SSHPage::setLoading(bool value) {
    if (value == _isLoading)
        return;
    _isLoading = value;
    emit isLoadingChanged();
    refreshConfigPath();
}

void SSHPage::setConnected(bool value) {
    if (value == _isConnected)
        return;
    _isConnected = value;
    emit isConnectedChanged();
    refreshConfigPath();
}

void SSHPage::refreshConfigPath() {
    lookUpConfigPath(++_pathTicketsIssued);
}

QCoro::Task<void> SSHPage::lookUpConfigPath(quint64 ticket) {
    QPointer<SSHPage> self(this);
    auto lookUp = screenServices().configPath;
    std::optional<QString> path;
    try {
        path = co_await lookUp();
    } catch (...) {
        // No path panel; the store wrote no log line for this and neither do we.
    }
    if (!self || ticket < self->_pathTicketShown)
        co_return;
    self->_pathTicketShown = ticket;
    if (path == self->_configPath)
        co_return;
    self->_configPath = std::move(path);
    emit self->configPathChanged();
}

} // namespace sshclock
