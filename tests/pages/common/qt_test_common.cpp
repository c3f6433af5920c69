// The router and the notice model, without QML.
#include <gtest/gtest.h>

#include <vector>

#include <QElapsedTimer>
#include <QSignalSpy>

#include "event_loop.h"
#include "notices.h"
#include "router.h"

using sshclock::Notices;
using sshclock::Router;

namespace {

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
    // Every change of the shown notice, with when it happened. The order and the lower bounds
    // are what matter; a loaded machine may only make each notice stay longer.
    struct Shown {
        QString text;
        Notices::Kind kind;
        bool showing;
        qint64 atMs;
    };
    Notices* notices = Notices::instance();
    notices->clear();
    constexpr int kDurationMs = 150;
    notices->setDuration(kDurationMs);
    std::vector<Shown> shown;
    QElapsedTimer clock;
    QObject context;
    QObject::connect(notices, &Notices::currentChanged, &context, [&] {
        shown.push_back({notices->text(), notices->kind(), notices->showing(), clock.elapsed()});
    });
    clock.start();
    notices->show("one", Notices::Kind::Success);
    notices->show("two", Notices::Kind::Failure);
    notices->show("three");

    EXPECT_TRUE(notices->showing());
    EXPECT_EQ(notices->text(), "one");
    EXPECT_EQ(notices->kind(), Notices::Kind::Success);
    EXPECT_EQ(notices->queued(), 2);
    ASSERT_TRUE(sshclock::testing::spinUntil([&] { return !notices->showing(); }, 10000));

    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].text, "one");
    EXPECT_EQ(shown[1].text, "two");
    EXPECT_EQ(shown[1].kind, Notices::Kind::Failure);
    EXPECT_EQ(shown[2].text, "three");
    EXPECT_EQ(shown[2].kind, Notices::Kind::Default);
    EXPECT_FALSE(shown[3].showing);
    EXPECT_EQ(shown[3].text, "");
    // Each stays for its whole duration (a coarse timer may fire up to 5 % early).
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_GE(shown[i].atMs - shown[i - 1].atMs, kDurationMs * 95 / 100)
            << shown[i - 1].text.toStdString();

    // After a pause the next one shows at once.
    notices->show("four");
    EXPECT_TRUE(notices->showing());
    EXPECT_EQ(notices->text(), "four");
    notices->clear();
    notices->setDuration(4000);
}

} // namespace
