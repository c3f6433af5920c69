// GoogleTest main for tests that draw the app's QML offscreen: a QGuiApplication set up by the
// app's own start-up code (Material, zh_CN, fonts).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    sshclock::app::configure(app);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
