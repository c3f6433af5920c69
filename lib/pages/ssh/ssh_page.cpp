#include "ssh_page.h"

#include <exception>

#include <QPointer>

#include "failure_text.h"
#include "int_reader.h"
#include "notices.h"
#include "secret_text_accessible.h"

namespace sshclock {

std::optional<quint16> SSHPage::readPort(const QString& text) {
    const auto number = tryParseInteger(text);
    if (!number || *number < 1 || *number > 65535)
        return std::nullopt;
    return quint16(*number);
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

void SSHPage::setPasswordText(const QString& text) {
    if (text == _passwordController)
        return;
    _passwordController = text;
    emit passwordTextChanged();
}

bool SSHPage::_validateForm() {
    // Empty means no characters at all: a text of spaces passes here.
    _hostMessage = _hostController.isEmpty() ? QStringLiteral("请输入服务器地址") : QString();
    if (_portController.isEmpty())
        _portMessage = QStringLiteral("请输入端口号");
    else if (!readPort(_portController))
        _portMessage = QStringLiteral("请输入有效的端口号 (1-65535)");
    else
        _portMessage.clear();
    _usernameMessage = _usernameController.isEmpty() ? QStringLiteral("请输入用户名") : QString();
    _passwordMessage = _passwordController.isEmpty() ? QStringLiteral("请输入密码") : QString();
    emit messagesChanged();
    return _hostMessage.isEmpty() && _portMessage.isEmpty() && _usernameMessage.isEmpty() &&
           _passwordMessage.isEmpty();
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
        problem = QStringLiteral("已保存的密码无法读取: ") + QString::fromStdString(e.message());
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
}

QCoro::Task<void> SSHPage::saveConfig() {
    // Like the test, a save cannot start while a test runs.
    if (_isLoading)
        co_return;
    QPointer<SSHPage> self(this);
    // The texts exactly as they stand: a save neither validates nor trims.
    SSHConfig config(_hostController, _portController, _usernameController, _passwordController);
    auto save = screenServices().saveConfig;
    std::exception_ptr failure;
    try {
        co_await save(std::move(config));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        Notices::instance()->show(QStringLiteral("保存配置失败: ") + failureText(failure),
                                  Notices::Kind::Failure);
    else
        Notices::instance()->show(QStringLiteral("配置已保存到本地文件"));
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

    const QString host = _hostController;
    const qint64 port = *readPort(_portController);
    const QString username = _usernameController;
    // The password is read when the server asks for it, so text typed after the press counts.
    // Should the screen be gone by then, the text it held at the press stands in.
    PasswordSource password =
        [self, atPress = _passwordController]() -> QCoro::Task<std::optional<QString>> {
        co_return self ? self->_passwordController : atPress;
    };
    auto run = screenServices().runRemote;
    std::exception_ptr failure;
    try {
        co_await run(host, port, username, std::move(password), kTestCommand);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        self->setConnected(false);
        Notices::instance()->show(QStringLiteral("连接失败: ") + failureText(failure));
    } else {
        self->setConnected(true);
        Notices::instance()->show(QStringLiteral("连接成功！"));
    }
    self->setLoading(false);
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
