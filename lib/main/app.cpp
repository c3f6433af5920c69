#include "app.h"

#include <QCoroTask>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QTranslator>

#include "failure_text.h"
#include "item_accessible.h"
#include "log.h"
#include "router.h"
#include "version.h"

#include "config_manager.h"

Q_IMPORT_QML_PLUGIN(SshclockPlugin)
Q_IMPORT_QML_PLUGIN(Sshclock_CommonPlugin)
Q_IMPORT_QML_PLUGIN(Sshclock_HomePlugin)
Q_IMPORT_QML_PLUGIN(Sshclock_SshPlugin)

namespace sshclock::app {

namespace {

void loadTranslation(QGuiApplication& app, const QString& name) {
    auto* translator = new QTranslator(&app);
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(QLocale(), name, QStringLiteral("_"), dir)) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}

} // namespace

void configure(QGuiApplication& app) {
    QCoreApplication::setOrganizationName(QStringLiteral("sshclock"));
    QCoreApplication::setApplicationName(QStringLiteral("sshclock"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SSHCLOCK_VERSION));
    // Ties the window to the installed desktop file (its name is the application id).
    QGuiApplication::setDesktopFileName(QStringLiteral(SSHCLOCK_APP_ID));
    // The application icon, bundled in the sizes a window manager asks for.
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/apps/" SSHCLOCK_APP_ID ".png").arg(size),
                     QSize(size, size));
    QGuiApplication::setWindowIcon(icon);

    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Buttons that say when they are disabled, over AT-SPI too.
    installButtonAccessibility();

    // The UI is Chinese whatever the system's locale says.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // Qt's own texts (the platform's OK/Cancel and the like). qtdeclarative's catalogue only
    // translates QML engine messages, which go to the log; it is not loaded.
    loadTranslation(app, QStringLiteral("qtbase"));

    // The Material Icons font, bundled under the family name "Sshclock Icons".
    if (QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/SshclockIcons.ttf")) < 0)
        logLine(QStringLiteral("could not load the bundled icon font"));
    // A Simplified Chinese face first, or the fallback may pick a Japanese one. This is the
    // app's only font setting: the QML window and its controls inherit it.
    QFont font = QGuiApplication::font();
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans")});
    QGuiApplication::setFont(font);
}

QMap<QString, QUrl> routes() {
    return {
        {QStringLiteral("/"), QUrl(QStringLiteral("qrc:/Sshclock/Home/HoemPage.qml"))},
        {QStringLiteral("/ssh"), QUrl(QStringLiteral("qrc:/Sshclock/Ssh/SSHPageView.qml"))},
        {QStringLiteral("/history"), QUrl(QStringLiteral("qrc:/Sshclock/Home/HistoryPage.qml"))},
    };
}

bool load(QQmlApplicationEngine& engine) {
    Router::instance()->setRoutes(routes());
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl(QStringLiteral("qrc:/Sshclock/Main.qml")));
    return !engine.rootObjects().isEmpty();
}

void checkCredentialStore() {
    // Fire and forget: start-up never waits for the store.
    [[maybe_unused]] auto task = []() -> QCoro::Task<void> {
        try {
            const std::optional<QString> error = co_await ConfigManager::probeCredentialStore();
            if (error)
                logLine(QStringLiteral("credential store (Secret Service) unavailable: ") + *error);
        } catch (...) {
            logLine(QStringLiteral("credential store (Secret Service) unavailable: ") +
                    failureText(std::current_exception()));
        }
    }();
}

} // namespace sshclock::app
