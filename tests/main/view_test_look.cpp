// What the operator sees in the app's window, offscreen: every text on every screen and notice
// readable against what lies under it (WCAG AA, 4.5 : 1).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QSet>
#include <QTest>

#include "date_times.h"
#include "event_loop.h"
#include "gui_test_support.h"
#include "notices.h"
#include "router.h"
#include "ssh_errors.h"
#include "ssh_page.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// Each channel is linearised before weighting: dark values are divided, the others go through the
// power curve. The weights sum to 1, so white gives 1 and black 0. Alpha is ignored, so a
// translucent colour has to be flattened with over() before it is measured.
double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour goes on top whichever argument it is, so the order of a and b doesn't matter.
// Adding 0.05 keeps the divisor above zero: black on white gives 1.05 / 0.05 = 21, and two equal
// colours give 1.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` with its alpha laid over the opaque `under`.
QColor over(const QColor& top, const QColor& under) {
    // A plain weighted mean for each channel: black at alpha 0.5 over white gives 0.5 in each. The
    // result is opaque, so it can serve as `under` for the next layer. An alpha of 0 returns
    // `under` as it was.
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
                            float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}

// The colour `item` paints under `at` (a scene point), if it is a rectangle that covers it.
QColor colorOf(QQuickItem* item, QPointF at) {
    // Transparent is the answer for "paints nothing here". The caller can stack it like any other
    // layer, because over() then leaves the colour beneath unchanged.
    if (!item || !item->isVisible() || item->opacity() <= 0)
        return Qt::transparent;
    // A rectangle that does not reach under the text (a field's underline) is not its background.
    if (!item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).contains(at))
        return Qt::transparent;
    // Having a colour isn't enough: a text item has one too, but it colours its glyphs and not the
    // area behind them. Only rectangles count as background.
    const QVariant color = item->property("color");
    if (!color.isValid() || !item->inherits("QQuickRectangle"))
        return Qt::transparent;
    // Opacity is folded into the alpha, so over() needs to know about one value only: alpha 0.5 at
    // opacity 0.5 becomes 0.25.
    QColor c = color.value<QColor>();
    c.setAlphaF(float(c.alphaF() * item->opacity()));
    return c;
}

// What is drawn under `text`: the rectangles and control backgrounds of its ancestors, nearest
// first, down to the window's own background.
QColor backgroundUnder(QQuickItem* text, QQuickWindow* window) {
    // The centre of the text stands for the whole of it. It is taken in scene coordinates so that
    // it can be compared with ancestors at any depth.
    const QPointF at = text->mapToScene(QPointF(text->width() / 2, text->height() / 2));
    std::vector<QColor> layers;
    for (QQuickItem* p = text->parentItem(); p; p = p->parentItem()) {
        // A control's own colour goes in before its background item, because the list runs from
        // the nearest layer to the farthest and the background lies behind the control.
        layers.push_back(colorOf(p, at));
        if (auto* background = p->property("background").value<QQuickItem*>())
            layers.push_back(colorOf(background, at));
        // Nothing behind an opaque layer can show through, so the walk up can stop. The limit is
        // just under 1 to allow for rounding in the float alpha.
        if (layers.back().alphaF() >= 0.999f)
            break;
    }
    // The window's colour is the lowest layer and ends the stack even when no ancestor is opaque.
    // An application window's background item, if visible, is laid over it.
    QColor base = window->color();
    if (auto* background = window->property("background").value<QQuickItem*>())
        if (background->isVisible())
            base = over(background->property("color").value<QColor>(), base);
    // The list is nearest first but painting starts at the back, hence the reverse order. Going
    // forwards would let a far layer cover a near one.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        base = over(*it, base);
    return base;
}

// Opacity multiplies down the item tree while opacity() gives an item's own value only: a label at
// 0.5 inside a panel at 0.8 is drawn at 0.4.
double opacityOf(QQuickItem* item) {
    double o = 1;
    for (QQuickItem* p = item; p; p = p->parentItem())
        o *= p->opacity();
    return o;
}

// The parents are asked as well as the item, so the label inside a disabled button counts as
// disabled.
bool inDisabledControl(QQuickItem* item) {
    for (QQuickItem* p = item; p; p = p->parentItem())
        if (!p->isEnabled())
            return true;
    return false;
}

// One finding: `where` carries the scene, the start of the text and both colours, so that a
// failure can be traced without a screenshot.
struct LowContrast {
    QString where;
    double ratio;
};

// Every visible text in the window (labels, field texts, placeholders) but icon glyphs and
// texts of disabled controls, which WCAG leaves out.
std::vector<LowContrast> lowContrastTexts(QQuickWindow* window, const QString& scene) {
    std::vector<LowContrast> low;
    // A std::function, because the lambda has to call itself by name for the children. It is
    // captured by reference and used only while this function runs.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        // Returning here also skips the children: nothing below a hidden or fully transparent item
        // is drawn.
        if (!item->isVisible() || item->opacity() <= 0)
            return;
        // Matched by part of the name, since types defined in QML get generated suffixes on their
        // class names and an exact comparison would miss them.
        const QString cls = item->metaObject()->className();
        const bool isText = cls.contains("QQuickText") || cls.contains("Label") ||
                            cls.contains("TextField") || cls.contains("PlaceholderText");
        const QString text = item->property("text").toString();
        const QFont font = item->property("font").value<QFont>();
        if (isText && !text.trimmed().isEmpty() && !font.family().contains("Material") &&
            !inDisabledControl(item) && item->width() > 0) {
            QColor fg = item->property("color").value<QColor>();
            // The text's alpha takes in the opacity of every ancestor, and the text is then
            // flattened over its background, because contrast() compares opaque colours. A faded
            // label is thus judged by the colour it ends up with on screen.
            fg.setAlphaF(float(fg.alphaF() * opacityOf(item)));
            const QColor bg = backgroundUnder(item, window);
            const double ratio = contrast(over(fg, bg), bg);
            // Exactly 4.5 passes. The foreground is named with its alpha, so a failure caused by
            // fading can be told from one caused by the colour itself.
            if (ratio < 4.5)
                low.push_back({scene + ": \"" + text.left(40) + "\" " + fg.name(QColor::HexArgb) +
                                   " on " + bg.name(),
                               ratio});
        }
        for (QQuickItem* child : item->childItems())
            walk(child);
    };
    // The walk starts at the topmost item so that notices and popups lying outside the current
    // page are measured too.
    walk(window->contentItem()->parentItem() ? window->contentItem()->parentItem()
                                             : window->contentItem());
    return low;
}

QCoro::Task<std::optional<SSHConfig>> someSettings() {
    co_return SSHConfig("192.0.2.10", "22", "admin", "x");
}

// Puts the window through its states one after another and collects the findings of all of them,
// so a single run lists every unreadable text instead of stopping at the first.
TEST(Look, EveryTextOnEveryScreenHasContrast) {
    ScreenServices& hooks = screenServices();
    hooks.loadConfig = someSettings;
    hooks.configPath = []() -> QCoro::Task<QString> { co_return QString("/tmp/ssh_config.json"); };
    bool failRead = false;
    hooks.readClock = [&failRead](SSHConfig) -> QCoro::Task<ClockReading> {
        if (failRead)
            throw ClockReadError("no date");
        ClockReading r;
        // The offset is 300.123 s and the round trip 1.2 ms. The zone's text and its seconds have
        // to agree: +0900 is 9 * 3600 = 32400 s.
        r.offsetNs = 300'123'000'000;
        r.roundTripNs = 1'200'000;
        r.zone = "+0900";
        r.zoneOffsetSeconds = 9 * 3600;
        r.ntp = true;
        r.readAtNs = localNowNs();
        co_return r;
    };
    hooks.runRemote = [](QString, qint64, QString, PasswordSource,
                         QString) -> QCoro::Task<RemoteCommandResult> {
        // Answers at once with a normal exit of status 0, which is what lets the connection test
        // further down reach its connected state.
        co_return RemoteCommandResult{"", 0, std::nullopt, 0, CommandEnd::ExitStatus};
    };
    // Made after the hooks are in place: the home screen reads the clock as it opens, and the wait
    // below relies on that read.
    AppWindow app;
    ASSERT_TRUE(app.exposed);
    std::vector<LowContrast> low;
    // The short spin lets bindings and transitions settle first, so that colours aren't sampled
    // halfway through a change.
    const auto check = [&](const QString& scene) {
        spinFor(100);
        for (const LowContrast& l : lowContrastTexts(app.window, scene))
            low.push_back(l);
    };

    // The home screen with a reading in another zone from a server with NTP on (two warnings).
    ASSERT_TRUE(spinUntil([&] {
        auto* panel = app.find<QObject>("dateTimesPanel");
        return panel && app.prop("serverOffsetText", "visible").toBool();
    }));
    check("home");
    const Notices::Kind kinds[] = {Notices::Kind::Default, Notices::Kind::Success,
                                   Notices::Kind::Failure};
    for (const Notices::Kind kind : kinds) {
        // The previous notice is removed first, so each kind is measured alone and the number in
        // the scene name tells which one failed.
        Notices::instance()->clear();
        Notices::instance()->show("通知", kind, "说明");
        check(QString("notice %1").arg(int(kind)));
    }
    Notices::instance()->clear();
    // A failed read, and its explanation.
    failRead = true;
    auto* state = app.find<QQuickItem>("dateTimesPanel")->property("dateTimes").value<DateTimes*>();
    ASSERT_TRUE(state);
    // The read finishes through the event loop, so the test waits for the state to say "failed"
    // before it measures the screen.
    state->_readServerClock();
    ASSERT_TRUE(spinUntil([&] { return state->serverState() == "failed"; }));
    check("home, failed read");

    // The settings screen: placeholders, the four messages, then connected.
    ASSERT_TRUE(Router::instance()->navigate("/ssh"));
    ASSERT_TRUE(spinUntil([&] { return app.find<QObject>("sshPageState") != nullptr; }));
    auto* page = app.find<SSHPage>("sshPageState");
    // The saved settings arrive asynchronously. Waiting for the host keeps a late load from
    // refilling the fields that are emptied below.
    ASSERT_TRUE(spinUntil([&] { return page->hostText() == "192.0.2.10"; }));
    check("settings");
    // Emptying all four fields brings out their placeholders, and the test press that follows
    // makes each of them show its message.
    for (auto set : {&SSHPage::setHostText, &SSHPage::setPortText, &SSHPage::setUsernameText,
                     &SSHPage::setPasswordText})
        (page->*set)("");
    page->_testConnection();
    check("settings, invalid");
    page->setHostText("192.0.2.10");
    page->setPortText("22");
    page->setUsernameText("admin");
    page->setPasswordText("x");
    page->_testConnection();
    ASSERT_TRUE(spinUntil([&] { return page->isConnected(); }));
    Notices::instance()->clear();
    check("settings, connected");

    // ADD_FAILURE doesn't end the test, so every finding is reported, each with its measured
    // ratio.
    for (const LowContrast& l : low)
        ADD_FAILURE() << l.where.toStdString() << ": " << l.ratio << " : 1";
    resetScreenServices();
}

struct KeyCase {
    // More than a label: EveryKeyDoesWhatItSays picks its check by words in this text, so
    // rewording a case can change what is checked.
    const char* what;
    QString route;     // the screen
    const char* focus; // the control with the focus before the key (Tab focus)
    int key;
    Qt::KeyboardModifiers modifiers;
};

// One key at a time on a fresh window, against stand-ins that count saves and tests.
class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        ScreenServices& hooks = screenServices();
        // root: the picked-time sync goes through runRemote, which counts it.
        hooks.loadConfig = []() -> QCoro::Task<std::optional<SSHConfig>> {
            co_return SSHConfig("192.0.2.10", "22", "root", "x");
        };
        hooks.saveConfig = [this](SSHConfig) -> QCoro::Task<void> {
            ++saves;
            co_return;
        };
        // A store of one server: no list to save into.
        hooks.loadServers = {};
        hooks.saveServer = {};
        hooks.deleteServer = {};
        hooks.configPath = []() -> QCoro::Task<QString> { co_return QString("/tmp/x.json"); };
        hooks.readClock = {};
        hooks.runRemote = [this](QString, qint64, QString, PasswordSource,
                                 QString) -> QCoro::Task<RemoteCommandResult> {
            ++runs;
            co_return RemoteCommandResult{"", 0, std::nullopt, 0, CommandEnd::ExitStatus};
        };
    }
    void TearDown() override { resetScreenServices(); }

    // Any route but "/" is expected to show the settings page. A failed ASSERT in this helper or
    // in press() returns from the helper only, and the calling test carries on with the failure
    // recorded.
    void open(AppWindow& app, const QString& route) {
        ASSERT_TRUE(Router::instance()->navigate(route));
        const char* name = route == "/" ? "homePage" : "sshPage";
        ASSERT_TRUE(spinUntil([&] { return app.find<QQuickItem>(name) != nullptr; }));
        spinFor(50);
    }
    void press(AppWindow& app, const char* focus, int key, Qt::KeyboardModifiers mods = {}) {
        QQuickItem* item = app.find<QQuickItem>(focus);
        ASSERT_TRUE(item) << focus;
        // A field's own input takes the focus, as a click or Tab would give it.
        if (auto* input = item->property("input").value<QQuickItem*>())
            item = input;
        // Key events sent to the window go to the item with active focus, so it has to be set and
        // confirmed before the click. The Tab reason matters because Qt's controls show keyboard
        // focus only for such reasons.
        item->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(item->hasActiveFocus()) << focus;
        QTest::keyClick(app.window, Qt::Key(key), mods);
        spinFor(50);
    }

    int saves = 0, runs = 0;
};

TEST_F(Keys, EveryKeyDoesWhatItSays) {
    // Key_Return is the main key and Key_Enter the one on the keypad; both are covered.
    const KeyCase cases[] = {
        {"Enter presses the focused button", "/", "syncButton", Qt::Key_Return, {}},
        {"Space presses the focused button", "/", "syncButton", Qt::Key_Space, {}},
        {"Enter in the last field presses 测试连接", "/ssh", "passwordField", Qt::Key_Return, {}},
        {"Enter on 保存配置 saves", "/ssh", "saveButton", Qt::Key_Enter, {}},
        {"Ctrl+S saves", "/ssh", "hostField", Qt::Key_S, Qt::ControlModifier},
        {"Esc goes back", "/ssh", "hostField", Qt::Key_Escape, {}},
        {"Alt+Left goes back", "/ssh", "usernameField", Qt::Key_Left, Qt::AltModifier},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset before the window is made, so that calls from the previous case can't satisfy this
        // one.
        saves = runs = 0;
        AppWindow app;
        ASSERT_TRUE(app.exposed);
        open(app, c.route);
        press(app, c.focus, c.key, c.modifiers);
        const QString what = c.what;
        // The order of the branches matters little but the words do: "Enter in the last field
        // presses 测试连接" lacks "the focused button" and so falls through to the next branch.
        if (what.contains("presses the focused button")) {
            EXPECT_TRUE(spinUntil([&] { return runs == 1; }));
        } else if (what.contains("测试连接")) {
            EXPECT_TRUE(spinUntil([&] { return runs == 1; }));
        } else if (what.contains("saves")) {
            EXPECT_TRUE(spinUntil([&] { return saves == 1; }));
        } else if (what.contains("goes back")) {
            EXPECT_TRUE(
                spinUntil([&] { return app.find<QQuickItem>("homePage") != nullptr; }, 1000));
        }
    }
}

// Esc with the changed-key dialog open closes the dialog only: the settings screen stays.
TEST_F(Keys, EscOverTheChangedKeyDialogClosesOnlyTheDialog) {
    AppWindow app;
    open(app, "/ssh");
    auto* page = app.find<SSHPage>("sshPageState");
    ssh::HostKeyChange change;
    change.host = "192.0.2.10";
    // The key type is the same on both sides and only the fingerprints differ, which is the case
    // of a changed key.
    change.recordedType = change.presentedType = "ssh-ed25519";
    change.recordedFingerprint = "SHA256:old";
    change.presentedFingerprint = "SHA256:new";
    change.knownHostsFile = "/tmp/known_hosts";
    change.line = 1;
    ASSERT_TRUE(
        page->hostKeyPrompt()->offer(std::make_exception_ptr(ssh::HostKeyChangedError(change))));
    // Looked up as a QObject because a Qt Quick dialog is a popup object and not an item. It
    // counts as opened only once its opening transition is over, and Esc is sent after that.
    auto* dialog = app.find<QObject>("hostKeyChangedDialog");
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    QTest::keyClick(app.window, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
    // Leaves time for an Esc that also reached the page to navigate away; without the pause the
    // two checks below could pass too early.
    spinFor(100);
    EXPECT_EQ(app.find<QQuickItem>("homePage"), nullptr);
    EXPECT_NE(app.find<QQuickItem>("sshPage"), nullptr);
}

TEST_F(Keys, EnterInAFieldMovesToTheNextOne) {
    AppWindow app;
    open(app, "/ssh");
    press(app, "hostField", Qt::Key_Return);
    // The focus lies on the input inside the field, not on the field itself, so that is the item
    // to ask. No remote run may have started, since only the last field's Enter triggers the test.
    auto* port = app.find<QQuickItem>("portField")->property("input").value<QQuickItem*>();
    EXPECT_TRUE(port->hasActiveFocus());
    EXPECT_EQ(runs, 0);
}

// The pickers: arrows move the day, PageUp/PageDown a month, with Shift a year; Enter confirms
// the day; then the time by its two wheels.
TEST_F(Keys, BothPickersTakeTheKeyboard) {
    AppWindow app;
    auto* state = app.find<QQuickItem>("dateTimesPanel")->property("dateTimes").value<DateTimes*>();
    ASSERT_TRUE(state);
    state->_selectDateTime();
    auto* picker = app.window->findChild<QObject*>("datePicker");
    ASSERT_TRUE(picker);
    ASSERT_TRUE(spinUntil([&] { return picker->property("opened").toBool(); }));
    picker->setProperty("pickedYear", 2024);
    picker->setProperty("pickedMonth", 1);
    picker->setProperty("pickedDay", 31);
    // Packs the date into one number so that a single comparison covers it: 2024, 1, 31 becomes
    // 20240131.
    const auto picked = [&] {
        return picker->property("pickedYear").toInt() * 10000 +
               picker->property("pickedMonth").toInt() * 100 +
               picker->property("pickedDay").toInt();
    };
    // Each step starts from the result of the one before, so their order is part of the test. From
    // January 31 a month forward stops at February 29, a year further at February 28, and going
    // back a month then keeps day 28 rather than returning to 31.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        int expected;
    } steps[] = {
        {Qt::Key_Right, {}, 20240201},
        {Qt::Key_Left, {}, 20240131},
        {Qt::Key_PageDown, {}, 20240229},
        {Qt::Key_Down, {}, 20240307},
        {Qt::Key_Up, {}, 20240229},
        {Qt::Key_PageDown, Qt::ShiftModifier, 20250228},
        {Qt::Key_PageUp, {}, 20250128},
        {Qt::Key_PageUp, Qt::ShiftModifier, 20240128},
        // The range's end stops the move: nothing before 2020-01-01.
        {Qt::Key_PageUp, Qt::ShiftModifier, 20230128},
    };
    auto* grid = app.find<QQuickItem>("monthGrid");
    ASSERT_TRUE(grid && grid->hasActiveFocus());
    for (const auto& step : steps) {
        QTest::keyClick(app.window, Qt::Key(step.key), step.modifiers);
        EXPECT_EQ(picked(), step.expected) << step.key;
        // viewMonth counts from 0 while pickedMonth counts from 1, hence the + 1: February 2024
        // gives 202400 + 1 + 1 = 202402, the same as 20240201 / 100.
        EXPECT_EQ(picker->property("viewYear").toInt() * 100 +
                      picker->property("viewMonth").toInt() + 1,
                  step.expected / 100)
            << "the month shown follows";
    }
    // From 2023-01-28 three presses reach 2020-01-28. The rest would pass the start of the range
    // and are held at its first day.
    for (int i = 0; i < 6; ++i)
        QTest::keyClick(app.window, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_EQ(picked(), 20200101);
    QTest::keyClick(app.window, Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return !picker->property("visible").toBool(); }));
    auto* timePicker = app.window->findChild<QObject*>("timePicker");
    ASSERT_TRUE(timePicker && spinUntil([&] { return timePicker->property("opened").toBool(); }));
    // The time: Up and Down turn the focused wheel round, Tab goes to the minutes, Enter confirms.
    auto* hours = app.find<QQuickItem>("hours");
    auto* minutes = app.find<QQuickItem>("minutes");
    ASSERT_TRUE(hours && minutes);
    ASSERT_TRUE(spinUntil([&] { return hours->hasActiveFocus(); }));
    EXPECT_TRUE(hours->findChild<QQuickItem*>("focusRing")->isVisible());
    // Starting at 0 makes a single Up cross the end of the wheel, to 23. The minutes do the same
    // the other way: from 59, two Downs give 0 and then 1.
    hours->setProperty("currentIndex", 0);
    QTest::keyClick(app.window, Qt::Key_Up);
    EXPECT_EQ(hours->property("currentIndex").toInt(), 23);
    QTest::keyClick(app.window, Qt::Key_Tab);
    ASSERT_TRUE(minutes->hasActiveFocus());
    minutes->setProperty("currentIndex", 59);
    QTest::keyClick(app.window, Qt::Key_Down);
    QTest::keyClick(app.window, Qt::Key_Down);
    EXPECT_EQ(minutes->property("currentIndex").toInt(), 1);
    QTest::keyClick(app.window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !timePicker->property("visible").toBool(); }));
    // The day from the first picker and the time from the second come together here, with seconds
    // and milliseconds at zero.
    EXPECT_EQ(state->selectedText(), "2020-01-01 23:01:00.000");
}

// Tab through the settings screen in the smallest window: every control it reaches is in view
// and wears the focus ring.
TEST_F(Keys, TabBringsEachControlIntoViewWithItsRing) {
    AppWindow app;
    // Shrunk before the settings screen opens, so that its controls don't all fit and Tab has to
    // scroll.
    app.window->resize(400, 300);
    open(app, "/ssh");
    auto* host = app.find<QQuickItem>("hostField")->property("input").value<QQuickItem*>();
    host->forceActiveFocus(Qt::TabFocusReason);
    // The window's area in scene coordinates, the same system that mapRectToScene() gives for the
    // focused item.
    const QRectF view(0, 0, app.window->width(), app.window->height());
    QSet<QString> seen;
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(app.window, Qt::Key_Tab);
        spinFor(30);
        QQuickItem* focused = app.window->activeFocusItem();
        ASSERT_TRUE(focused);
        const QRectF at =
            focused->mapRectToScene(QRectF(0, 0, focused->width(), focused->height()));
        // The rectangle is shrunk by one pixel on each side, so that rounding at the edge of the
        // view doesn't count as being cut off.
        EXPECT_TRUE(view.contains(at.adjusted(1, 1, -1, -1)))
            << focused->objectName().toStdString() << " at " << at.y();
        if (!focused->objectName().isEmpty())
            seen.insert(focused->objectName());
        // An item without a ring is an error only if it is a button; for others, such as the input
        // inside a field, none is demanded here.
        if (auto* ring = focused->findChild<QQuickItem*>("focusRing"))
            EXPECT_TRUE(ring->isVisible()) << focused->objectName().toStdString();
        else if (focused->inherits("QQuickAbstractButton"))
            ADD_FAILURE() << "no focus ring on " << focused->objectName().toStdString();
    }
    // Makes sure the presses got as far as these two buttons. Otherwise the loop could pass while
    // going round a few controls that were in view anyway.
    EXPECT_TRUE(seen.contains("saveButton"));
    EXPECT_TRUE(seen.contains("testButton"));
}

} // namespace
