#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <string_view>

#include "app.h"
#include "version.h"

namespace {

// --help and --version are answered on a core application of its own, before the GUI one, so
// both work without a display. Only then: a core application made and ended before the GUI
// one leaves Qt's accessibility bridge unregistered (measured over AT-SPI).
bool asksForInformation(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "-h" || a == "--help" || a == "-?" || a == "--help-all" || a == "-v" ||
            a == "--version")
            return true;
    }
    return false;
}

[[noreturn]] void answer(int argc, char* argv[]) {
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sshclock"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SSHCLOCK_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("服务器时间同步: sets the clock of a remote server over SSH. The app takes "
                       "no arguments besides Qt's own (-platform, -style, ...)."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(core); // prints and exits for --help and --version
    parser.showHelp(1);
}

} // namespace

int main(int argc, char* argv[]) {
    if (asksForInformation(argc, argv))
        answer(argc, argv);
    QGuiApplication app(argc, argv);
    // Qt has taken its own options out of the arguments; anything left is refused.
    if (const QStringList rest = QCoreApplication::arguments().mid(1); !rest.isEmpty()) {
        std::fprintf(stderr,
                     "sshclock: takes no arguments (got %s)\nusage: sshclock [--help] "
                     "[--version]\n",
                     qPrintable(rest.join(QLatin1Char(' '))));
        return 1;
    }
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
