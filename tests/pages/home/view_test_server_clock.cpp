// The server clock card and "同步为本机当前时间" in the real window, offscreen: what the card
// shows, that both sync buttons stay in view at every window size from 400 × 300 to 500 × 500,
// that either sync disables both, and what assistive technology can read and press.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "date_times.h"
#include "failure_explanation.h"
#include "gui_test_support.h"
#include "home_test_support.h"
#include "run_task.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// Stand-ins for the settings and the clock probe; `gate` holds the picked-time sync and the set.
struct HeldProbe {
    QTimer gate;
    int reads = 0, sets = 0, pickedTimeSyncs = 0;
    HeldProbe() { gate.setSingleShot(true); }
    ScreenServices hooks() {
        ScreenServices h;
        h.loadConfig = [] { return config(); };
        h.runRemote = [this](QString, qint64, QString, PasswordSource, QString) {
            return pickedTimeSync();
        };
        h.readClock = [this](SSHConfig) { return read(); };
        h.setClockToNow = [this](SSHConfig, ClockReading before) { return set(before); };
        return h;
    }
    static QCoro::Task<std::optional<SSHConfig>> config() {
        co_return SSHConfig("192.0.2.1", "22", "root", "p");
    }
    QCoro::Task<RemoteCommandResult> pickedTimeSync() {
        ++pickedTimeSyncs;
        co_await nextTimeout(&gate);
        co_return RemoteCommandResult{"", 0, std::nullopt};
    }
    // Set: the next read waits until it is cancelled (a server that never answers).
    bool holdReads = false;
    QCoro::Task<ClockReading> read() {
        ++reads;
        if (holdReads) {
            const auto control = currentCallControl(); // taken at the call, as the app's are
            QTimer tick;
            tick.start(10);
            while (!control || !control->cancelled())
                co_await nextTimeout(&tick);
            throw ssh::ConnectionError("Cancelled");
        }
        ClockReading r;
        r.offsetNs = 300'123'000'000;
        r.roundTripNs = 1'200'000;
        r.zone = "+0800";
        r.zoneOffsetSeconds = 8 * 3600;
        r.readAtNs = localNowNs();
        co_return r;
    }
    QCoro::Task<ClockSetResult> set(ClockReading before) {
        ++sets;
        co_await nextTimeout(&gate);
        ClockSetResult r;
        r.before = before;
        r.residualNs = 400'000;
        co_return r;
    }
};

class ServerClockView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app.loaded);
        state = app.window->findChild<DateTimes*>();
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(spinUntil([&] { return state->serverState() == "ready"; }, 3000));
    }
    QQuickItem* item(const char* name) {
        QQuickItem* i = app.find(name);
        EXPECT_NE(i, nullptr) << name;
        return i;
    }
    QRectF sceneRect(QQuickItem* i) {
        return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    }

    HeldProbe probe;
    ScopedServices hooks{probe.hooks()}; // before the window: the card reads as the screen opens
    AppWindow app;
    DateTimes* state = nullptr;
};

TEST_F(ServerClockView, TheCardShowsTheReadingBelowTheClockCard) {
    EXPECT_EQ(probe.reads, 1);
    EXPECT_EQ(item("serverLineText")->property("text").toString(), state->serverTimeText());
    EXPECT_EQ(item("serverOffsetText")->property("text").toString(), "服务器比本机快 5 分");
    EXPECT_TRUE(item("serverOffsetText")->isVisible());
    EXPECT_TRUE(item("serverDetailText")->property("text").toString().startsWith("往返 1.2 毫秒"));
    EXPECT_GE(sceneRect(item("serverClockCard")).top(), sceneRect(item("clockCard")).bottom());
    EXPECT_EQ(item("syncNowButton")->property("text").toString(), "同步为本机当前时间");
    EXPECT_GE(sceneRect(item("syncNowButton")).top(), sceneRect(item("syncButton")).bottom());
}

TEST_F(ServerClockView, BothSyncButtonsStayInViewAtEverySize) {
    const QSize sizes[] = {{400, 300}, {400, 340}, {420, 360}, {400, 380}, {450, 400},
                           {500, 420}, {400, 460}, {500, 500}, {500, 300}};
    for (const QSize& size : sizes) {
        app.window->resize(size);
        spin(60);
        ASSERT_EQ(app.window->size(), size);
        const QRectF window(0, 0, size.width(), size.height());
        QRectF previous;
        for (const char* name :
             {"clockCard", "selectionCard", "serverClockCard", "syncButton", "syncNowButton"}) {
            const QRectF r = sceneRect(item(name));
            EXPECT_TRUE(window.contains(r))
                << name << " outside the window at " << size.width() << "x" << size.height();
            EXPECT_GE(r.top(), previous.bottom() - 0.5)
                << name << " overlaps at " << size.width() << "x" << size.height();
            EXPECT_GE(r.height(), 30) << name;
            previous = r;
        }
    }
}

QCoro::Task<ClockSetResult> notTaken(SSHConfig, ClockReading) {
    throw ClockNotSetError("the server's clock is 12.000 s behind where it was set");
    co_return ClockSetResult{};
}

// A failure's explanation in the server card (the table's longest rows are two lines and
// more) still leaves both sync buttons in view, and is readable whole.
TEST_F(ServerClockView, BothSyncButtonsStayInViewWithAnExplanationInTheCard) {
    ScreenServices failing = probe.hooks();
    failing.setClockToNow = notTaken;
    ScopedServices scoped(failing);
    NoticeRecorder notices;
    runTask(state->syncToLocalNow());
    const QString sentence =
        QString::fromStdString(explain("ClockNotSetError", Cause::Unspecified));
    ASSERT_EQ(state->explanation(), sentence);
    QQuickItem* line = item("syncExplanation");
    const QSize sizes[] = {{400, 300}, {400, 340}, {420, 360}, {400, 380}, {450, 400},
                           {500, 420}, {400, 460}, {500, 500}, {500, 300}};
    for (const QSize& size : sizes) {
        app.window->resize(size);
        spin(60);
        const QRectF window(0, 0, size.width(), size.height());
        EXPECT_TRUE(line->isVisible());
        EXPECT_TRUE(sceneRect(item("serverClockCard")).contains(sceneRect(line)))
            << size.width() << "x" << size.height();
        for (const char* name : {"serverClockCard", "syncButton", "syncNowButton"})
            EXPECT_TRUE(window.contains(sceneRect(item(name))))
                << name << " outside the window at " << size.width() << "x" << size.height()
                << ": bottom " << sceneRect(item(name)).bottom();
        EXPECT_GE(sceneRect(item("syncButton")).top(),
                  sceneRect(item("serverClockCard")).bottom() - 0.5);
    }
    EXPECT_TRUE(hasNode(accessibleTree(app.window), QAccessible::StaticText, sentence));
}

TEST_F(ServerClockView, EitherSyncDisablesBothButtons) {
    NoticeRecorder notices;
    QQuickItem* sync = item("syncButton");
    QQuickItem* now = item("syncNowButton");
    app.click(now);
    ASSERT_TRUE(spinUntil([&] { return probe.sets == 1; }, 3000));
    EXPECT_FALSE(sync->isEnabled());
    EXPECT_FALSE(now->isEnabled());
    EXPECT_EQ(now->property("text").toString(), "同步中...");
    EXPECT_EQ(sync->property("text").toString(), "同步时间到服务器");
    app.click(sync);
    spin(50);
    EXPECT_EQ(probe.pickedTimeSyncs, 0);
    probe.gate.start(0);
    ASSERT_TRUE(spinUntil([&] { return !state->isSettingNow(); }, 3000));
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(item("noticeBar")->property("text").toString(),
              "服务器时间已与本机一致，偏差 0.4 毫秒");

    app.click(sync);
    // The picked time (this computer's wall clock) is hours off in the server's zone (+0800).
    ASSERT_TRUE(app.answerSyncQuestion());
    ASSERT_TRUE(spinUntil([&] { return probe.pickedTimeSyncs == 1; }, 3000));
    EXPECT_FALSE(now->isEnabled());
    app.click(now);
    spin(50);
    EXPECT_EQ(probe.sets, 1);
    probe.gate.start(0);
    ASSERT_TRUE(spinUntil([&] { return !state->isSyncing(); }, 3000));
    EXPECT_TRUE(now->isEnabled());
    EXPECT_TRUE(sync->isEnabled());
}

TEST_F(ServerClockView, AssistiveTechnologyNamesAndPressesTheNewControls) {
    const auto nodes = accessibleTree(app.window);
    EXPECT_TRUE(hasNode(nodes, QAccessible::Button, "读取服务器时间"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::Button, "同步为本机当前时间"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::StaticText, "服务器时间"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::StaticText, "服务器比本机快 5 分"));
    for (const char* glyph : {"refresh", "update"})
        EXPECT_FALSE(hasNode(nodes, QAccessible::StaticText, glyph)) << glyph;

    auto press = [&](const char* name) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->actionInterface(), nullptr);
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    };
    press("serverReadButton");
    ASSERT_TRUE(spinUntil([&] { return probe.reads == 2 && !state->isReadingServer(); }, 3000));
    press("syncNowButton");
    ASSERT_TRUE(spinUntil([&] { return probe.sets == 1; }, 3000));
    // Disabled while the set runs: a press over AT-SPI does nothing either.
    press("syncButton");
    spin(50);
    EXPECT_EQ(probe.pickedTimeSyncs, 0);
    probe.gate.start(0);
    ASSERT_TRUE(spinUntil([&] { return !state->isSettingNow(); }, 3000));
}

} // namespace

namespace {

// "同时写入硬件时钟": in view between the card and the sync buttons at every size, named as a
// check box, and toggled by a click or a press over assistive technology.
TEST_F(ServerClockView, TheHardwareClockBoxIsInViewNamedAndToggles) {
    // This process's own settings file: the box must not reach other tests.
    QTemporaryDir settingsDir;
    ASSERT_TRUE(settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    for (const QSize& size : {QSize(400, 300), QSize(400, 460), QSize(500, 500)}) {
        app.window->resize(size);
        spin(60);
        const QRectF box = sceneRect(item("hardwareClockCheck"));
        EXPECT_TRUE(QRectF(0, 0, size.width(), size.height()).contains(box))
            << size.width() << "x" << size.height();
        EXPECT_GE(box.top(), sceneRect(item("serverClockCard")).bottom() - 0.5);
        EXPECT_LE(box.bottom(), sceneRect(item("syncButton")).top() + 0.5);
    }
    EXPECT_TRUE(hasNode(accessibleTree(app.window), QAccessible::CheckBox, "同时写入硬件时钟"));
    EXPECT_FALSE(state->writeHardwareClock());
    app.click(item("hardwareClockCheck"));
    ASSERT_TRUE(spinUntil([&] { return state->writeHardwareClock(); }, 3000));
    EXPECT_TRUE(QSettings().value(DateTimes::kHardwareClockKey).toBool());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item("hardwareClockCheck"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->actionInterface(), nullptr);
    a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    ASSERT_TRUE(spinUntil([&] { return !state->writeHardwareClock(); }, 3000));
}

// A refresh that waits: the old reading is marked as being refreshed, the wait is counted, and
// a click on 取消 ends it with the old reading kept.
TEST_F(ServerClockView, AReadThatWaitsIsMarkedCountedAndCanBeCancelled) {
    probe.holdReads = true;
    EXPECT_EQ(item("serverLineText")->opacity(), 1.0);
    EXPECT_FALSE(item("serverCancelButton")->isVisible());
    state->_readServerClock();
    ASSERT_TRUE(spinUntil([&] { return item("serverReadElapsed")->isVisible(); }, 3000));
    EXPECT_TRUE(item("serverReadElapsed")->property("text").toString().startsWith("刷新中 "));
    EXPECT_LT(item("serverLineText")->opacity(), 1.0);
    EXPECT_LT(item("serverOffsetText")->opacity(), 1.0);
    QQuickItem* cancel = item("serverCancelButton");
    ASSERT_TRUE(cancel->isVisible());
    app.click(cancel);
    ASSERT_TRUE(spinUntil([&] { return !state->isReadingServer(); }, 3000));
    EXPECT_EQ(state->serverState(), "ready");
    EXPECT_EQ(item("serverLineText")->opacity(), 1.0);
    EXPECT_FALSE(item("serverCancelButton")->isVisible());
}

// Either sync, while it runs, has 取消 and its elapsed time beside it.
TEST_F(ServerClockView, ARunningSyncHasItsCancelButton) {
    for (const char* name : {"syncButton", "syncNowButton"}) {
        const QString button = name;
        EXPECT_FALSE(item((button + "Cancel").toUtf8())->isVisible());
        app.click(item(name));
        if (button == "syncButton") { // hours off in the server's zone: it asks first
            ASSERT_TRUE(app.answerSyncQuestion());
        }
        ASSERT_TRUE(
            spinUntil([&] { return item((button + "Elapsed").toUtf8())->isVisible(); }, 3000))
            << name;
        QQuickItem* cancel = item((button + "Cancel").toUtf8());
        ASSERT_TRUE(cancel->isVisible()) << name;
        QSignalSpy clicked(cancel, SIGNAL(clicked()));
        app.click(cancel);
        EXPECT_EQ(clicked.count(), 1) << name;
        probe.gate.start(0); // the stand-ins end at their gate
        ASSERT_TRUE(spinUntil([&] { return !state->isSyncing() && !state->isSettingNow(); }, 3000));
        spin(50);
    }
}

} // namespace
