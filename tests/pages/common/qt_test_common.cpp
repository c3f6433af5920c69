// The router and the notice model, without QML.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

#include "notices.h"
#include "router.h"

using sshclock::Notices;
using sshclock::Router;

namespace {

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST(Router, PathsMatchExactlyAndAnEmptyPathIsHome) {
    Router* router = Router::instance();
    router->setRoutes({{"/", QUrl("qrc:/home.qml")}, {"/ssh", QUrl("qrc:/ssh.qml")}});
    QSignalSpy replaced(router, &Router::replaceRequested);

    const struct {
        const char* path;
        const char* url; // nullptr: no route
    } cases[] = {{"/ssh", "qrc:/ssh.qml"}, {"/", "qrc:/home.qml"}, {"", "qrc:/home.qml"},
                 {"/SSH", nullptr},        {"/ssh/", nullptr},     {"ssh", nullptr},
                 {" /ssh", nullptr},       {"/settings", nullptr}};
    for (const auto& c : cases) {
        replaced.clear();
        const QString before = router->currentPath();
        const bool ok = router->navigate(c.path);
        EXPECT_EQ(ok, c.url != nullptr) << c.path;
        if (c.url) {
            ASSERT_EQ(replaced.count(), 1) << c.path;
            EXPECT_EQ(replaced.at(0).at(0).toUrl(), QUrl(c.url)) << c.path;
            EXPECT_EQ(router->currentPath(), QString(c.path).isEmpty() ? "/" : c.path);
        } else {
            EXPECT_EQ(replaced.count(), 0) << c.path;
            EXPECT_EQ(router->currentPath(), before) << c.path;
        }
    }
}

TEST(Notices, ShowOneAtATimeInOrderForTheirDuration) {
    Notices* notices = Notices::instance();
    notices->clear();
    notices->setDuration(150);
    notices->show("one", Notices::Kind::Success);
    notices->show("two", Notices::Kind::Failure);
    notices->show("three");

    EXPECT_TRUE(notices->showing());
    EXPECT_EQ(notices->text(), "one");
    EXPECT_EQ(notices->kind(), Notices::Kind::Success);
    EXPECT_EQ(notices->queued(), 2);
    spin(60);
    EXPECT_EQ(notices->text(), "one") << "a notice stays for its whole duration";
    spin(150);
    EXPECT_EQ(notices->text(), "two");
    EXPECT_EQ(notices->kind(), Notices::Kind::Failure);
    spin(150);
    EXPECT_EQ(notices->text(), "three");
    EXPECT_EQ(notices->kind(), Notices::Kind::Default);
    spin(200);
    EXPECT_FALSE(notices->showing());
    EXPECT_EQ(notices->text(), "");

    // After a pause the next one shows at once.
    notices->show("four");
    EXPECT_TRUE(notices->showing());
    EXPECT_EQ(notices->text(), "four");
    notices->clear();
    notices->setDuration(4000);
}

} // namespace
