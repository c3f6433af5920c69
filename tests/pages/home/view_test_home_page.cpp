// The home screen drawn offscreen in the real window: what it shows idle and while syncing,
// that presses reach the actions, the pickers' dialogs, and what assistive technology reads.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

#include "date_times.h"
#include "failure_explanation.h"
#include "gui_test_support.h"
#include "home_test_support.h"
#include "run_task.h"
#include "ssh_errors.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// A remote call that waits for `gate` and then succeeds.
struct HeldRemote {
    // Nothing in the struct starts this timer. A held call stays suspended until the test calls
    // gate.start(0), which lets the test inspect the screen in the middle of a sync for as long as
    // it needs.
    QTimer gate;
    int calls = 0;
    // Single shot, so one start gives one timeout; a repeating timer would go on firing and
    // release later calls by itself.
    HeldRemote() { gate.setSingleShot(true); }
    // The runRemote hook captures this object, so the HeldRemote must outlive the ScopedServices
    // made from it. The tests declare it first, and locals are destroyed in reverse order.
    ScreenServices hooks() {
        ScreenServices h;
        h.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
            co_return SSHConfig("192.0.2.1", "22", "root", "p");
        };
        // A plain lambda that hands back the task of wait(), not a coroutine itself. The suspended
        // frame therefore refers to the HeldRemote and not to the lambda's closure, which may be
        // gone while the call waits.
        h.runRemote = [this](QString, qint64, QString, PasswordSource,
                             QString) -> QCoro::Task<RemoteCommandResult> { return wait(); };
        return h;
    }
    QCoro::Task<RemoteCommandResult> wait() {
        // Counted before the suspension, so calls == 1 tells a test that a call has arrived and is
        // being held, not that it has finished.
        ++calls;
        co_await nextTimeout(&gate);
        co_return RemoteCommandResult{"", 0, std::nullopt};
    }
};

// Each test gets a new fixture, and so its own window. The app member is constructed before SetUp
// runs, so services that a test body installs apply only to calls made after the window has
// loaded.
class HomePageView : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
        // app.window and state without checking them again.
        ASSERT_TRUE(app.loaded);
        state = app.window->findChild<DateTimes*>();
        ASSERT_NE(state, nullptr);
    }
    // Fatal assertions need a function returning void, so a missing item is recorded as a
    // non-fatal failure with its name and null is returned to the caller.
    QQuickItem* item(const char* name) {
        QQuickItem* i = app.find(name);
        EXPECT_NE(i, nullptr) << name;
        return i;
    }
    // Searches under one parent because names such as "icon" occur in more than one button. A null
    // parent is accepted, so a failed item() call gives a second recorded failure here instead of
    // a null dereference.
    QQuickItem* child(QQuickItem* parent, const char* name) {
        QQuickItem* i = parent ? parent->findChild<QQuickItem*>(name) : nullptr;
        EXPECT_NE(i, nullptr) << name;
        return i;
    }

    AppWindow app;
    // Found among the window's descendants and not owned here; valid as long as app is.
    DateTimes* state = nullptr;
};

TEST_F(HomePageView, IdleScreenShowsTheClockTheSelectionAndEnabledButtons) {
    EXPECT_EQ(item("homePage")->property("title").toString(), "时间同步工具");
    EXPECT_EQ(item("clockText")->property("text").toString(), state->currentText());
    EXPECT_EQ(item("selectionText")->property("text").toString(), state->selectedText());

    QQuickItem* sync = item("syncButton");
    EXPECT_EQ(sync->property("text").toString(), "同步时间到服务器");
    EXPECT_TRUE(sync->isEnabled());
    EXPECT_TRUE(child(sync, "icon")->isVisible());
    EXPECT_EQ(child(sync, "icon")->property("text").toString(), "sync");
    EXPECT_FALSE(child(sync, "busyIndicator")->isVisible());

    QQuickItem* pickButton = item("pickButton");
    EXPECT_EQ(pickButton->property("text").toString(), "选择时间");
    EXPECT_EQ(child(pickButton, "icon")->property("text").toString(), "access_time");
    EXPECT_TRUE(pickButton->isEnabled());
    QQuickItem* settings = item("settingsButton");
    EXPECT_EQ(settings->property("text").toString(), "设置");
    EXPECT_EQ(settings->property("iconName").toString(), "settings");

    // The clock on screen follows the state's ticks.
    QSignalSpy ticks(state, &DateTimes::currentTimeChanged);
    // Returns as soon as one tick arrives and fails if none comes within 1.5 seconds. The
    // comparison after it then checks a text that has been refreshed since the window loaded.
    ASSERT_TRUE(ticks.wait(1500));
    EXPECT_EQ(item("clockText")->property("text").toString(), state->currentText());
}

TEST_F(HomePageView, AClickOnSyncRunsItAndTheButtonIsBusyUntilTheEnd) {
    HeldRemote remote;
    ScopedServices hooks(remote.hooks());
    NoticeRecorder notices;
    QQuickItem* sync = item("syncButton");
    app.click(sync);
    // From here the sync is parked at the gate, so the checks below see a steady busy state and do
    // not race with its end.
    ASSERT_TRUE(spinUntil([&] { return remote.calls == 1; }, 3000));

    EXPECT_TRUE(state->isSyncing());
    EXPECT_EQ(sync->property("text").toString(), "同步中...");
    EXPECT_FALSE(sync->isEnabled());
    EXPECT_TRUE(child(sync, "busyIndicator")->isVisible());
    EXPECT_FALSE(child(sync, "icon")->isVisible());
    // Only the sync button is blocked during a sync; picking a time and opening the settings stay
    // possible.
    EXPECT_TRUE(item("pickButton")->isEnabled());
    EXPECT_TRUE(item("settingsButton")->isEnabled());

    // Presses on the busy button, by mouse or by assistive technology, start nothing.
    app.click(sync);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(sync);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->actionInterface(), nullptr);
    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Gives the event loop time to deliver a wrongly started second call. Without it the count
    // could still be 1 merely because nothing had run yet.
    spin(50);
    EXPECT_EQ(remote.calls, 1);

    // Started only after the call has arrived: a timeout fired earlier would have no waiter and
    // the call would stay held.
    remote.gate.start(0);
    ASSERT_TRUE(spinUntil([&] { return !state->isSyncing(); }, 3000));
    EXPECT_EQ(sync->property("text").toString(), "同步时间到服务器");
    EXPECT_TRUE(sync->isEnabled());
    ASSERT_EQ(notices.notices.size(), 1u);
    QQuickItem* bar = item("noticeBar");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->property("text").toString(), notices.notices[0].text);
    EXPECT_EQ(bar->property("color").value<QColor>(), QColor("#2e7d32"));
}

// Three picks run in turn: one cancelled at the date, one confirmed at the date but cancelled at
// the time, and one completed. The range checks happen inside the second pick, so the finished spy
// counts 1 and then 2.
TEST_F(HomePageView, PickersOpenAsDialogsAndOnlyAConfirmedPickChangesTheSelection) {
    const QString before = state->selectedText();
    app.click(item("pickButton"));
    auto* datePicker = app.window->findChild<QObject*>("datePicker");
    ASSERT_NE(datePicker, nullptr);
    // Waits for opened and not just visible, so the following click lands on a dialog that has
    // finished its enter transition.
    ASSERT_TRUE(QTest::qWaitFor([&] { return datePicker->property("opened").toBool(); }));
    EXPECT_EQ(datePicker->property("title").toString(), "选择日期");

    // Cancel at the first step. The pick ends when the dialog has closed (its exit transition
    // done); only then does the button start a new one.
    QSignalSpy finished(state, &DateTimes::pickFinished);
    app.click(item("datePickerCancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !datePicker->property("visible").toBool(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 5000));
    EXPECT_EQ(state->selectedText(), before);
    // Created after the first request, so it counts only the next one. A count of 1 right after
    // the click shows that the earlier pick had really ended and a new one was accepted.
    QSignalSpy requests(state, &DateTimes::datePickerRequested);

    // The range ends: no month before January 2020 or after January 2030, no day past the end.
    app.click(item("pickButton"));
    EXPECT_EQ(requests.count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return datePicker->property("opened").toBool(); }));
    // viewMonth counts from 0, so 0 is January and 2 is March, while pickedMonth further down
    // counts from 1.
    datePicker->setProperty("viewYear", 2020);
    datePicker->setProperty("viewMonth", 0);
    EXPECT_FALSE(item("previousMonth")->isEnabled());
    EXPECT_TRUE(item("nextMonth")->isEnabled());
    datePicker->setProperty("viewYear", 2030);
    datePicker->setProperty("viewMonth", 0);
    EXPECT_FALSE(item("nextMonth")->isEnabled());
    // Uses app.find and not item(), because a cell may not exist yet while the month is being
    // rebuilt. A missing cell is just "not yet" for the polling, not a test failure.
    const auto dayEnabled = [&](const char* name) {
        QQuickItem* cell = app.find(name);
        return cell && cell->isEnabled();
    };
    // Reads the pickable property from the cell's parent item, where the range rule shows, and not
    // the enabled flag of the cell.
    const auto pickable = [&](const char* name) {
        QQuickItem* cell = app.find(name);
        return cell && cell->parentItem()->property("pickable").toBool();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return pickable("day-20300101"); }, 1000));
    // A missing cell would give false here too; the click below looks the same cell up through
    // item(), which reports it if it is absent.
    EXPECT_FALSE(pickable("day-20300102"));
    // Clicking a day past the end picks nothing.
    const int pickedBefore = datePicker->property("pickedDay").toInt();
    app.click(item("day-20300102"));
    EXPECT_EQ(datePicker->property("pickedDay").toInt(), pickedBefore);

    // Pick 5 March 2024 by clicking its cell, confirm, then cancel the time: nothing changes.
    datePicker->setProperty("viewYear", 2024);
    datePicker->setProperty("viewMonth", 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dayEnabled("day-20240305"); }, 1000));
    // The new month's cells may still be settling into place: click until the pick shows.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            app.click(item("day-20240305"));
            return datePicker->property("pickedDay").toInt() == 5;
        },
        5000));
    // The view was set to month 2, the clicked cell is day-20240305, and the picked month reads 3:
    // the shift from zero-based to one-based happens inside the picker.
    EXPECT_EQ(datePicker->property("pickedMonth").toInt(), 3);
    EXPECT_EQ(datePicker->property("pickedYear").toInt(), 2024);
    app.click(item("datePickerOk"));
    // The time picker is made when it is first asked for.
    QObject* timePicker = nullptr;
    // The predicate also stores the pointer it finds. The last pick below reuses it, relying on
    // the dialog being kept after it closes.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (timePicker = app.window->findChild<QObject*>("timePicker")) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return timePicker->property("opened").toBool(); }));
    app.click(item("timePickerCancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !timePicker->property("visible").toBool(); }));
    // Waiting for the second finish matters for the next step, since a click on the pick button
    // starts a new pick only once the old one has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 2; }, 5000));
    EXPECT_EQ(state->selectedText(), before);

    // The whole way: date, then 08:30, confirmed.
    app.click(item("pickButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return datePicker->property("opened").toBool(); }));
    datePicker->setProperty("viewYear", 2024);
    datePicker->setProperty("viewMonth", 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dayEnabled("day-20240305"); }, 1000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            app.click(item("day-20240305"));
            return datePicker->property("pickedDay").toInt() == 5;
        },
        5000));
    app.click(item("datePickerOk"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return timePicker->property("opened").toBool(); }));
    // The index equals the value shown, so 8 and 30 mean 08:30. Seconds and milliseconds are not
    // offered and come out as 00.000 in the selected text.
    item("hours")->setProperty("currentIndex", 8);
    item("minutes")->setProperty("currentIndex", 30);
    // Confirmed the way a screen reader presses it.
    QAccessibleInterface* ok = QAccessible::queryAccessibleInterface(item("timePickerOk"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(QAccessible::Name), "确定");
    ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !timePicker->property("visible").toBool(); }));
    EXPECT_EQ(state->selectedText(), "2024-03-05 08:30:00.000");
    EXPECT_EQ(item("selectionText")->property("text").toString(), "2024-03-05 08:30:00.000");
}

TEST_F(HomePageView, TheTimePickerOpensAtTheSelectedHourAndMinute) {
    // Stays connected for both rounds and answers each date request at once with 5 March 2024, so
    // only the time step differs between them.
    QObject::connect(state, &DateTimes::datePickerRequested, state,
                     [this] { state->answerDatePicker(true, 2024, 3, 5); });
    // Single shot: it answers 17:45 in the first round only. If it stayed connected, it would also
    // answer the second request, which has to be left to the real dialog.
    QObject::connect(
        state, &DateTimes::timePickerRequested, state,
        [this] { state->answerTimePicker(true, 17, 45); }, Qt::SingleShotConnection);
    state->_selectDateTime();
    ASSERT_EQ(state->selectedText(), "2024-03-05 17:45:00.000");
    state->_selectDateTime(); // now through the real time dialog
    auto* timePicker = app.window->findChild<QObject*>("timePicker");
    ASSERT_TRUE(QTest::qWaitFor([&] { return timePicker->property("opened").toBool(); }));
    EXPECT_EQ(item("hours")->property("currentIndex").toInt(), 17);
    EXPECT_EQ(item("minutes")->property("currentIndex").toInt(), 45);
    // Ends the pick that is still open before the fixture tears the window down.
    app.click(item("timePickerCancel"));
}

// A failed sync: the notice keeps its text and explains on its second line; the explanation
// stays in the server clock card, readable by assistive technology, after the notice has gone.
TEST_F(HomePageView, AFailureIsExplainedAndTheExplanationStays) {
    ScreenServices h;
    // root: the sync goes through runRemote as it is, no sudo.
    h.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
        co_return SSHConfig("192.0.2.1", "22", "root", "p");
    };
    h.runRemote = [](QString, qint64, QString, PasswordSource,
                     QString) -> QCoro::Task<RemoteCommandResult> {
        throw ssh::AuthenticationFailedError("All authentication methods failed");
        // Not reached, but a co_return is what makes the lambda a coroutine. The exception is then
        // stored in the task and thrown where the sync awaits it, as a real failed call would be,
        // and not at the call itself.
        co_return RemoteCommandResult{};
    };
    ScopedServices hooks(h);
    NoticeRecorder notices;
    runTask(state->syncTimeToServer());
    // Taken from the same table the app uses, so rewording the explanation does not break the
    // test; what is checked is that the sentence reaches the notice, the bar and the card.
    const QString sentence =
        QString::fromStdString(explain("AuthenticationFailedError", Cause::Unspecified));
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].text,
              "同步失败: AuthenticationFailedError(All authentication methods failed)");
    EXPECT_EQ(notices.notices[0].detail, sentence);
    QQuickItem* bar = item("noticeBar");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 5000));
    EXPECT_EQ(bar->property("text").toString(), notices.notices[0].text);
    EXPECT_EQ(child(bar, "noticeDetail")->property("text").toString(), sentence);
    // The alert is a single node whose name joins the text and the detail with a line break, so
    // both are announced together.
    EXPECT_TRUE(hasNode(accessibleTree(app.window), QAccessible::AlertMessage,
                        notices.notices[0].text + "\n" + sentence));

    // Removes the notice directly instead of waiting for it to expire, to show that the card's
    // explanation does not depend on it.
    Notices::instance()->clear();
    QQuickItem* line = item("syncExplanation");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->isVisible(); }, 5000));
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->property("text").toString(), sentence);
    EXPECT_TRUE(hasNode(accessibleTree(app.window), QAccessible::StaticText, sentence));
    bool inServerCard = false;
    // Climbs the visual parents up to the root, where parentItem() is null, so the line may sit at
    // any depth inside the card.
    for (QQuickItem* up = line->parentItem(); up; up = up->parentItem())
        inServerCard |= up->objectName() == "serverClockCard";
    EXPECT_TRUE(inServerCard);
}

TEST_F(HomePageView, AssistiveTechnologyReadsNamesAndRoles) {
    NoticeRecorder notices;
    // Shown by hand so that the tree captured below contains an alert node; no sync has run at
    // this point.
    Notices::instance()->show("测试通知", Notices::Kind::Failure);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item("noticeBar")->isVisible(); }, 5000));
    const auto nodes = accessibleTree(app.window);
    EXPECT_TRUE(hasNode(nodes, QAccessible::Button, "设置"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::Button, "选择时间"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::Button, "同步时间到服务器"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::StaticText, "当前时间"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::StaticText, "选择同步时间"));
    EXPECT_TRUE(hasNode(nodes, QAccessible::StaticText, state->selectedText()));
    // A full text such as "2024-03-05 08:30:00.000" has 23 characters, the first 10 being the
    // date. Only the date is compared, because the clock may tick between capturing the nodes and
    // this check.
    bool clockReadable = false;
    for (const auto& n : nodes)
        clockReadable |= n.role == QAccessible::StaticText && n.name.size() >= 23 &&
                         n.name.startsWith(state->currentText().left(10));
    EXPECT_TRUE(clockReadable);
    EXPECT_TRUE(hasNode(nodes, QAccessible::AlertMessage, "测试通知"));
    // Icon glyphs are not read out as words.
    for (const char* glyph : {"settings", "sync", "access_time"})
        EXPECT_FALSE(hasNode(nodes, QAccessible::StaticText, glyph)) << glyph;

    // The sync button can be pressed by assistive technology while enabled.
    HeldRemote remote;
    ScopedServices hooks(remote.hooks());
    QAccessibleInterface* sync = QAccessible::queryAccessibleInterface(item("syncButton"));
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(sync->actionInterface(), nullptr);
    sync->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(spinUntil([&] { return remote.calls == 1; }, 3000));
    remote.gate.start(0);
    // The sync must end before the test returns, since the held call is suspended on a timer
    // inside the local remote.
    ASSERT_TRUE(spinUntil([&] { return !state->isSyncing(); }, 3000));
}

} // namespace
