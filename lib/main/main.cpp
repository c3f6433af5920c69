#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include "app.h"

int main(int argc, char* argv[]) {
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
