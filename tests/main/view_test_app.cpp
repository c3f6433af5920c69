// Start-up and navigation: the real window, offscreen, run with LANG=en_US.UTF-8 (ctest sets it).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLocale>
#include <QPointer>
#include <QSignalSpy>

#include "date_times.h"
#include "gui_test_support.h"
#include "login_guard.h"
#include "router.h"
#include "ssh_errors.h"
#include "ssh_page.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// The app must come up Chinese in an English environment: set one before main() makes the
// application (ctest cannot pass several variables through test discovery).
namespace {
const bool englishEnvironment = [] {
    qputenv("LANG", "en_US.UTF-8");
    qputenv("LC_ALL", "en_US.UTF-8");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}();
} // namespace

TEST(AppStartUp, WindowHasItsTitleAndGeometry) {
    AppWindow app;
    ASSERT_TRUE(app.loaded);
    ASSERT_NE(app.window, nullptr);
    EXPECT_EQ(app.window->title(), "服务器时间同步");
    EXPECT_NE(app.window->title(), "时间同步工具");
    EXPECT_EQ(app.window->minimumSize(), QSize(400, 300));
    EXPECT_EQ(app.window->maximumSize(), QSize(500, 500));
    EXPECT_EQ(app.window->geometry(), QRect(100, 100, 500, 500));
    EXPECT_TRUE(app.window->isVisible());
}

TEST(AppStartUp, LocaleIsChineseWhateverTheEnvironmentSays) {
    ASSERT_EQ(qgetenv("LANG"), "en_US.UTF-8") << "set before the application was made";
    EXPECT_EQ(QLocale().name(), "zh_CN");
    // Qt's own texts come from its zh_CN translation.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), "确定");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "取消");
    EXPECT_EQ(QLocale().dayName(1, QLocale::NarrowFormat), "一");
}

TEST(AppStartUp, BundlesTheIconFontAndPrefersAChineseFace) {
    // The bundled copy has a family of its own, so it (not a system copy) draws the icons.
    EXPECT_TRUE(QFontDatabase::families().contains("Sshclock Icons"));
    EXPECT_EQ(QFontInfo(QFont("Sshclock Icons")).family(), "Sshclock Icons");
    const QStringList families = QGuiApplication::font().families();
    ASSERT_FALSE(families.isEmpty());
    EXPECT_EQ(families.first(), "WenQuanYi Micro Hei");
    // The window and its controls draw with that one setting (Main.qml sets no font).
    AppWindow app;
    const QFont windowFont = app.window->property("font").value<QFont>();
    EXPECT_EQ(QFontInfo(windowFont).family(), "WenQuanYi Micro Hei");
    auto* sync = app.find<QQuickItem>("syncButton");
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(QFontInfo(sync->property("font").value<QFont>()).family(), "WenQuanYi Micro Hei");
}

TEST(AppStartUp, OpensOnHomeWithExactlyOneScreen) {
    AppWindow app;
    auto* stack = app.find<QQuickItem>("stack");
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    auto* current = stack->property("currentItem").value<QQuickItem*>();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->objectName(), "homePage");
    EXPECT_EQ(Router::instance()->currentPath(), "/");
}

TEST(AppNavigation, LeavingAScreenDestroysItAndComingBackMakesAFreshOne) {
    AppWindow app;
    auto* stack = app.find<QQuickItem>("stack");
    ASSERT_NE(stack, nullptr);
    QPointer<DateTimes> first = app.window->findChild<DateTimes*>();
    ASSERT_FALSE(first.isNull());
    // Give the first panel a selection far from now, to tell the panels apart.
    QObject::connect(first, &DateTimes::datePickerRequested, first,
                     [&] { first->answerDatePicker(true, 2021, 6, 7); });
    QObject::connect(first, &DateTimes::timePickerRequested, first,
                     [&] { first->answerTimePicker(true, 1, 2); });
    first->_selectDateTime();
    ASSERT_EQ(first->selectedText(), "2021-06-07 01:02:00.000");
    // Watch the clock's timer itself: the panel's own signal cannot fire once it is gone.
    QPointer<const QTimer> firstClock = first->clockTimer();
    ASSERT_FALSE(firstClock.isNull());
    ASSERT_TRUE(firstClock->isActive());
    QSignalSpy firstTicks(firstClock.data(), &QTimer::timeout);

    ASSERT_TRUE(Router::instance()->navigate("/ssh"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull()) << "the home screen's state was not destroyed";
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    EXPECT_EQ(app.window->findChild<DateTimes*>(), nullptr);
    EXPECT_TRUE(firstClock.isNull() || !firstClock->isActive()) << "the clock outlived its screen";
    EXPECT_FALSE(QTest::qWaitFor([&] { return firstTicks.count() > 0; }, 1500));

    ASSERT_TRUE(Router::instance()->navigate("/"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    DateTimes* second = app.window->findChild<DateTimes*>();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->timerActive());
    // A new selection at the current time, not the old pick.
    const LocalDateTime now = localNow();
    const QDateTime selected(second->selectedDateTime().date, second->selectedDateTime().time);
    EXPECT_LE(std::llabs(selected.msecsTo(QDateTime(now.date, now.time))), 5000);
    QSignalSpy ticks(second, &DateTimes::currentTimeChanged);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 1; }, 10000));

    // No other path exists: the screen stays.
    EXPECT_FALSE(Router::instance()->navigate("/SSH"));
    EXPECT_EQ(app.window->findChild<DateTimes*>(), second);
}

// A wrong password through the whole window: test once, go home, sync once. Each press costs
// one refused login and nothing logs in unasked (the read on opening, the read after the sync).
TEST(AppLogins, AWrongPasswordCostsOneRefusedLoginPerPress) {
    int logins = 0;
    ScreenServices& hooks = screenServices();
    hooks.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
        co_return SSHConfig("192.0.2.10", "22", "root", "wrong");
    };
    hooks.configPath = []() -> QCoro::Task<QString> { co_return QString("/tmp/x.json"); };
    hooks.runRemote = [&logins](QString, qint64, QString, PasswordSource,
                                QString) -> QCoro::Task<RemoteCommandResult> {
        ++logins;
        throw ssh::AuthenticationFailedError("All authentication methods failed");
        co_return RemoteCommandResult{};
    };
    hooks.readClock = [&logins](SSHConfig) -> QCoro::Task<ClockReading> {
        ++logins;
        throw ssh::AuthenticationFailedError("All authentication methods failed");
        co_return ClockReading{};
    };
    loginGuard::lift();
    {
        AppWindow app;
        ASSERT_TRUE(app.exposed);
        ASSERT_TRUE(Router::instance()->navigate("/ssh"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.find<SSHPage>("sshPageState"); }));
        auto* page = app.find<SSHPage>("sshPageState");
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->passwordText() == "wrong"; }));
        const int beforeTest = logins; // the read when the app opened
        page->_testConnection();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isLoading(); }));
        EXPECT_EQ(logins, beforeTest + 1);

        ASSERT_TRUE(Router::instance()->navigate("/"));
        QTest::qWait(100);
        EXPECT_EQ(logins, beforeTest + 1) << "the home screen logged in on its own";
        auto* panel = app.window->findChild<DateTimes*>();
        ASSERT_TRUE(panel);
        panel->_syncTimeToServer();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isSyncing(); }));
        QTest::qWait(100);
        EXPECT_EQ(logins, beforeTest + 2) << "the sync was followed by a login nobody asked for";
    }
    loginGuard::lift();
    resetScreenServices();
}

} // namespace
