// The settings screen in a real window for the AT-SPI test (atspi_host_key_dialog.py): its
// services stand in for the store and the server, whose first two connections present a
// changed host key and whose third passes. Prints one line per step on standard output:
// "dialog open", "dialog closed", "connected".

#include <cstdio>

#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include "host_key_prompt.h"
#include "known_hosts.h"
#include "notices.h"
#include "screen_services.h"
#include "ssh_errors.h"
#include "ssh_page.h"

// Loads the settings page from QML resources into a plain window and lets the event loop drive it.
// The service hooks are set before the page is created, because its state starts loading as soon
// as it exists. A timer then starts the first connection test, and later ones come from answers
// given in the window. Signals of the prompt and of the page's state become the lines that the
// reader of standard output waits for.
Q_IMPORT_QML_PLUGIN(Sshclock_CommonPlugin)
Q_IMPORT_QML_PLUGIN(Sshclock_SshPlugin)

using namespace sshclock;

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    // Standard output is block-buffered when it is a pipe, so without the flush a waiting reader
    // would see nothing until the buffer fills or the program ends.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle("Material");
    QTemporaryDir dir;
    const QString knownHosts = dir.filePath("known_hosts");
    {
        QFile f(knownHosts);
        if (!f.open(QIODevice::WriteOnly))
            return 2;
        f.write("# lab\n[127.0.0.1]:2222 ssh-ed25519 "
                "AAAAC3NzaC1lZDI1NTE5AAAAIHrh4SkE7mBTnDYg5LPd208kZuifzBbFdvYMG7IAp9GI\n");
    }

    int calls = 0;
    ScreenServices& s = screenServices();
    s.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
        co_return SSHConfig("127.0.0.1", "2222", "operator", "secret-pw");
    };
    s.saveConfig = [](SSHConfig) -> QCoro::Task<void> { co_return; };
    s.configPath = []() -> QCoro::Task<QString> {
        co_return QStringLiteral("/srv/ssh_config.json");
    };
    s.knownHostsPath = knownHosts;
    s.runRemote = [&calls, knownHosts](QString, qint64, QString, PasswordSource,
                                       QString) -> QCoro::Task<RemoteCommandResult> {
        // Calls 1 and 2 throw and call 3 returns exit status 0, so "connected" needs two accepted
        // or repeated attempts first.
        if (++calls <= 2) {
            ssh::HostKeyChange change;
            change.host = "127.0.0.1";
            change.port = 2222;
            change.recordedType = "ssh-ed25519";
            change.recordedFingerprint = "SHA256:OLDoldOLDoldOLDoldOLDoldOLDoldOLDoldOLDold0";
            change.presentedType = "ssh-ed25519";
            change.presentedFingerprint = "SHA256:NEWnewNEWnewNEWnewNEWnewNEWnewNEWnewNEWnew0";
            change.presentedKey = *ssh::known_hosts::base64Decode(
                "AAAAC3NzaC1lZDI1NTE5AAAAIFCM4vkTCP0GRvZcmA/HHqefGQFvAZslFuOkpJXeN1F5");
            change.knownHostsFile = knownHosts.toStdString();
            change.line = 2;
            throw ssh::HostKeyChangedError(change);
        }
        co_return RemoteCommandResult{"SSH connection test successful\n", 0, std::nullopt};
    };

    QQmlEngine engine;
    engine.addImportPath("qrc:/");
    QQuickWindow window;
    window.resize(500, 600);
    window.setTitle("sshclock host key dialog");
    QQmlComponent component(&engine, QUrl("qrc:/Sshclock/Ssh/SSHPageView.qml"));
    auto* page = qobject_cast<QQuickItem*>(component.create());
    if (!page) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 2;
    }
    page->setParentItem(window.contentItem());
    page->setSize(window.size());
    auto* state = page->findChild<SSHPage*>("sshPageState");
    // The same signal covers opening and closing, so the line printed depends on the prompt's
    // state after the change.
    QObject::connect(state->hostKeyPrompt(), &HostKeyPrompt::changed, [state] {
        say(state->hostKeyPrompt()->isOpen() ? "dialog open" : "dialog closed");
    });
    QObject::connect(state, &SSHPage::isConnectedChanged, [state] {
        if (state->isConnected())
            say("connected");
    });
    // Notices go to standard error, for the test's log.
    QObject::connect(Notices::instance(), &Notices::posted,
                     [](const QString& text, Notices::Kind, const QString& detail) {
                         std::fprintf(stderr, "notice: %s | %s\n", qPrintable(text),
                                      qPrintable(detail));
                     });
    window.show();
    // The password field starts empty and an empty one fails validation, so the test waits until
    // the loaded settings are in the form.
    QTimer::singleShot(300, state, [state] { state->testConnection(); });
    return app.exec();
}
