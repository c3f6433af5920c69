#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include "app.h"

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    sshclock::app::configure(app);
    sshclock::app::checkCredentialStore();
    QQmlApplicationEngine engine;
    if (!sshclock::app::load(engine))
        return 1;
    return app.exec();
}
