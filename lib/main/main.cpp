#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

#include "app.h"
#include "version.h"

namespace {

// The app takes no arguments: --help and --version answer on standard output, anything else
// is refused with the help text and exit status 1. This runs on a core application of its own,
// before the GUI one, so both work without a display.
void handleArguments(int argc, char* argv[]) {
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sshclock"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SSHCLOCK_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("服务器时间同步: sets the clock of a remote server over SSH."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(core);
    if (!parser.positionalArguments().isEmpty()) {
        std::fputs(qPrintable(QStringLiteral("sshclock: takes no arguments\n")), stderr);
        parser.showHelp(1);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    // Without arguments there is nothing to answer: a core application made and ended before
    // the GUI one would leave Qt's accessibility bridge unregistered (measured over AT-SPI).
    if (argc > 1)
        handleArguments(argc, argv);
    QGuiApplication app(argc, argv);
    sshclock::app::configure(app);
    QQmlApplicationEngine engine;
    if (!sshclock::app::load(engine))
        return 1;
    // The credential-store check talks to D-Bus and loads libsecret; it runs once the first
    // frame is on screen so that it never delays it (or after 2 s if no frame comes).
    auto checked = std::make_shared<bool>(false);
    auto check = [checked] {
        if (!*checked) {
            *checked = true;
            sshclock::app::checkCredentialStore();
        }
    };
    if (auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst()))
        QObject::connect(window, &QQuickWindow::frameSwapped, &app, check,
                         Qt::SingleShotConnection);
    QTimer::singleShot(2000, &app, check);
    return app.exec();
}
