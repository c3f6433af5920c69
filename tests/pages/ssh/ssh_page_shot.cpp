// Draws the settings screen at the window's largest size (500 x 500) in the connected state,
// over stand-in services, and saves it: ssh_page_shot OUTPUT.png. Run it under Xvfb for the
// real Material look (scripts/screenshots.sh); offscreen drops the card shadows.

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#include "fake_services.h"
#include "run_task.h"

// The QML modules are linked statically, so their plugins must be named here or the engine could
// not find them at run time.
Q_IMPORT_QML_PLUGIN(Sshclock_CommonPlugin)
Q_IMPORT_QML_PLUGIN(Sshclock_SshPlugin)

using namespace sshclock;
using namespace sshclock::testing;

// Exits with 2 on a wrong argument count, 1 when the page cannot be built or the picture cannot be
// grabbed or saved, and 0 otherwise.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ssh_page_shot OUTPUT.png\n");
        return 2;
    }
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; later
    // calls have no effect.
    QQuickStyle::setStyle("Material");
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QFont font = QGuiApplication::font();
    font.setFamilies({"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans"});
    QGuiApplication::setFont(font);

    FakeServices fake;
    fake.saved = SSHConfig("192.168.1.100", "22", "root", "password");
    fake.pathAnswers = {QString("/home/operator/sshclock/ssh_config.json")};
    fake.install();

    QQmlEngine engine;
    engine.addImportPath("qrc:/");
    QQuickWindow window;
    window.setColor(Qt::white);
    window.resize(500, 500);
    QQmlComponent component(&engine, QUrl("qrc:/Sshclock/Ssh/SSHPageView.qml"));
    auto* page = qobject_cast<QQuickItem*>(component.create());
    if (!page) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    page->setParentItem(window.contentItem());
    page->setSize(window.size());
    window.show();
    auto* state = page->findChild<SSHPage*>("sshPageState");
    spinBriefly(100);
    runTask(state->testConnection());
    // Drops the notice the test posted, then lets the event loop run so the scene settles before
    // the grab.
    Notices::instance()->clear();
    spinBriefly(500);
    const QImage image = window.grabWindow();
    if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "could not grab or save the window\n");
        return 1;
    }
    // setParentItem sets only the visual parent, not ownership, so the page is deleted by hand
    // while window and engine still exist.
    delete page;
    return 0;
}
