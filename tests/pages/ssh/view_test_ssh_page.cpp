// The settings screen's view, drawn offscreen over stand-in services: what the operator sees
// and what assistive technology reads and presses.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "fake_services.h"
#include "item_accessible.h"
#include "router.h"
#include "run_task.h"

// Loads the settings page from QML into an offscreen window for each test and looks at it from two
// sides: the properties of items found by object name, and the accessibility interfaces. Data is
// checked both ways, from keys and clicks to the SSHPage state and from that state back to the
// items. The fakes supply the stored settings, hold or fail the remote call and record what was
// asked of them, while the notice log shows when an action has finished. Work completes on the
// event loop, so tests spin it between an action and its check.
Q_IMPORT_QML_PLUGIN(Sshclock_CommonPlugin)
Q_IMPORT_QML_PLUGIN(Sshclock_SshPlugin)

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// Fixture that gives each test its own engine, window and page. The page is a raw pointer freed in
// TearDown, before the engine and window members it depends on are destroyed.
class SSHPageViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes go in before the page is created, because the page loads its settings by
        // itself on opening.
        fake.install();
        // Lets the engine find the statically linked QML modules in the Qt resources.
        engine.addImportPath("qrc:/");
        window.resize(500, 500);
        QQmlComponent component(&engine, QUrl("qrc:/Sshclock/Ssh/SSHPageView.qml"));
        QObject* made = component.create();
        ASSERT_TRUE(made) << component.errorString().toStdString();
        page = qobject_cast<QQuickItem*>(made);
        ASSERT_TRUE(page);
        // This sets the visual parent only, not the QObject owner, so the fixture still has to
        // delete the page.
        page->setParentItem(window.contentItem());
        page->setSize(window.size());
        window.show();
        // The state object lives inside the page and dies with it; whoever replaces the page must
        // look it up again.
        state = page->findChild<SSHPage*>("sshPageState");
        ASSERT_TRUE(state);
        // Lets work queued during creation run before the test body starts.
        spinBriefly();
    }
    // Runs even when SetUp stopped at a fatal assertion; page is then possibly null, which delete
    // accepts. The page goes before the services are reset, so nothing in it is left using them.
    void TearDown() override {
        delete page;
        resetScreenServices();
    }

    // Looks an item up by its object name. EXPECT is used since the ASSERT macros need a void
    // function; the streamed name tells which item was missing.
    QQuickItem* item(const char* name) {
        auto* found = page->findChild<QQuickItem*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // A field is a wrapper that holds the label and icon, while its "input" property is the inner
    // editor with the text, placeholder and focus.
    QQuickItem* input(const char* field) {
        return qvariant_cast<QQuickItem*>(item(field)->property("input"));
    }
    // Keys go to the window, which hands them to the item with active focus, so call
    // forceActiveFocus() on the input first. Characters are sent one char at a time, which suits
    // ASCII only.
    void typeInto(const char* keys) {
        for (const char* k = keys; *k; ++k)
            QTest::keyClick(&window, *k);
    }
    // isVisible() is also false when an ancestor is hidden, but it stays true for an item merely
    // scrolled out of view.
    bool shown(const char* name) { return item(name)->isVisible(); }
    // Emits the clicked signal directly, so the handlers run before this returns. It bypasses the
    // mouse, the geometry and the enabled state; tests of those use real clicks or accessibility
    // actions.
    void press(const char* button) { QMetaObject::invokeMethod(item(button), "clicked"); }

    // Declared before the engine and window, so it is destroyed after them.
    FakeServices fake;
    NoticeLog notices;
    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* page = nullptr;
    SSHPage* state = nullptr;
};

// The expected texts are those of a freshly opened page, before anything is typed.
TEST_F(SSHPageViewTest, FieldsShowTheStateAndWriteBackWhatIsTyped) {
    struct Field {
        const char* name;
        const char* label;
        const char* hint;
        const char* icon;
        const char* text;
    };
    const Field fields[] = {
        {"hostField", "服务器地址", "例如: 192.168.1.100", "computer", "192.168.1.100"},
        {"portField", "端口", "例如: 22", "router", "22"},
        {"usernameField", "用户名", "例如: root", "person", "root"},
        {"passwordField", "密码", "输入SSH密码", "lock", ""},
    };
    // Label and icon are read from the wrapper, placeholder and text from the inner editor.
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(item(f.name)->property("label").toString(), f.label);
        EXPECT_EQ(item(f.name)->property("iconName").toString(), f.icon);
        EXPECT_EQ(input(f.name)->property("placeholderText").toString(), f.hint);
        EXPECT_EQ(input(f.name)->property("text").toString(), f.text);
    }
    EXPECT_EQ(input("passwordField")->property("echoMode").toInt(), 2 /* TextInput.Password */);
    // A bit test, so further input hints on the field would not break it.
    EXPECT_TRUE(input("portField")->property("inputMethodHints").toInt() & Qt::ImhDigitsOnly);

    // The numeric-keyboard hint restricts nothing: letters reach the state.
    input("portField")->forceActiveFocus();
    // Clears the "22" the field starts with, so that the state ends up with exactly "2x".
    QQmlProperty(input("portField"), "text").write("");
    typeInto("2x");
    EXPECT_EQ(state->portText(), "2x");
    input("passwordField")->forceActiveFocus();
    typeInto("pw");
    EXPECT_EQ(state->passwordText(), "pw");

    // A text set by the state (the opening load) replaces what the field shows.
    state->setHostText("from the file");
    EXPECT_EQ(input("hostField")->property("text").toString(), "from the file");
}

// Invalid values may sit in the state without complaint; pressing the test button is what brings
// the messages up.
TEST_F(SSHPageViewTest, MessagesShowOnlyAfterATestPress) {
    state->setHostText("");
    state->setPortText("abc");
    EXPECT_FALSE(shown("hostFieldMessage"));
    EXPECT_FALSE(shown("portFieldMessage"));
    press("testButton");
    spinBriefly();
    EXPECT_TRUE(shown("hostFieldMessage"));
    EXPECT_EQ(item("hostFieldMessage")->property("text").toString(), "请输入服务器地址");
    EXPECT_EQ(item("portFieldMessage")->property("text").toString(),
              "请输入有效的端口号 (1-65535)");
    // The page opens with an empty password, so this message appears too, while the user name
    // "root" passes.
    EXPECT_TRUE(shown("passwordFieldMessage"));
    EXPECT_FALSE(shown("usernameFieldMessage"));
    // The test button kept its look: nothing started.
    EXPECT_EQ(item("testButton")->property("text").toString(), "测试连接");
    // Validation stops the press before the remote service is reached.
    EXPECT_TRUE(fake.calls.empty());
}

// Walks through idle, a running test, success and then failure on one page, so each phase starts
// from the flags the previous one left.
TEST_F(SSHPageViewTest, ButtonsBannerAndPathFollowTheFlags) {
    EXPECT_TRUE(shown("pathPanel"));
    EXPECT_EQ(item("pathText")->property("text").toString(), "/work/dir/ssh_config.json");
    EXPECT_FALSE(shown("connectedBanner"));
    EXPECT_EQ(item("testButton")->property("iconName").toString(), "wifi");

    // Without a password, validation would reject the press and no test would start.
    state->setPasswordText("pw");
    // The gate holds the remote call open; otherwise the test could finish during the short spin
    // and the busy look would go unseen.
    fake.remoteGate = std::make_shared<Gate>();
    press("testButton");
    spinBriefly();
    for (const char* b : {"saveButton", "testButton"})
        EXPECT_FALSE(item(b)->isEnabled()) << b;
    EXPECT_EQ(item("testButton")->property("text").toString(), "连接中...");
    EXPECT_TRUE(item("testButton")->property("busy").toBool());
    // The fields stay editable while a test runs.
    EXPECT_TRUE(input("hostField")->isEnabled());
    EXPECT_FALSE(input("hostField")->property("readOnly").toBool());

    fake.remoteGate->open();
    // Opening the gate only allows the call to go on; its result arrives through the event loop.
    ASSERT_TRUE(spinUntil([&] { return !state->isLoading(); }));
    for (const char* b : {"saveButton", "testButton"})
        EXPECT_TRUE(item(b)->isEnabled()) << b;
    EXPECT_EQ(item("testButton")->property("text").toString(), "测试连接");
    EXPECT_FALSE(item("testButton")->property("busy").toBool());
    EXPECT_EQ(item("testButton")->property("iconName").toString(), "check_circle");
    EXPECT_TRUE(shown("connectedBanner"));

    // With the gate gone the next call runs straight through to its failure.
    fake.remoteGate.reset();
    fake.remoteFailure = "Connection refused";
    press("testButton");
    // The first notice came from the successful test, the second from this failed one.
    ASSERT_TRUE(spinUntil([&] { return notices.entries.size() == 2; }));
    spinBriefly();
    // A failed test takes back the banner and icon that the earlier success had set.
    EXPECT_FALSE(shown("connectedBanner"));
    EXPECT_EQ(item("testButton")->property("iconName").toString(), "wifi");
    EXPECT_TRUE(item("testButton")->isEnabled());
}

// The settings are read when a page opens, so the page from SetUp is replaced by one created after
// the fake has its saved data.
TEST_F(SSHPageViewTest, ASavedPasswordTheStoreCannotGiveIsExplainedUnderTheFields) {
    EXPECT_FALSE(shown("passwordStoreProblem"));
    delete page;
    // Cleared so that TearDown cannot delete the old page a second time. The state pointer is
    // stale too, until it is looked up below.
    page = nullptr;
    fake.saved = SSHConfig{"10.1.2.3", "2200", "admin", ""};
    fake.passwordUnavailable = QStringLiteral("无法读取已保存的密码: 凭据存储已锁定");
    QQmlComponent component(&engine, QUrl("qrc:/Sshclock/Ssh/SSHPageView.qml"));
    page = qobject_cast<QQuickItem*>(component.create());
    ASSERT_TRUE(page) << component.errorString().toStdString();
    page->setParentItem(window.contentItem());
    page->setSize(window.size());
    state = page->findChild<SSHPage*>("sshPageState");
    ASSERT_TRUE(state);
    // The load is asynchronous; the saved host appearing in the state marks its arrival.
    ASSERT_TRUE(spinUntil([&] { return state->hostText() == "10.1.2.3"; }));
    spinBriefly();
    EXPECT_EQ(input("portField")->property("text").toString(), "2200");
    EXPECT_EQ(input("usernameField")->property("text").toString(), "admin");
    // A missing password does not hold back the other settings: host, port and user are filled in
    // and this field stays empty.
    EXPECT_EQ(input("passwordField")->property("text").toString(), "");
    EXPECT_TRUE(shown("passwordStoreProblem"));
    EXPECT_EQ(item("passwordStoreProblem")->property("text").toString(),
              "无法读取已保存的密码: 凭据存储已锁定");

    // Once a save has gone through, the store holds the password just typed.
    state->setPasswordText("typed-again");
    press("saveButton");
    // One notice in total: opening the page with the unreadable password posted none, so this one
    // belongs to the save.
    ASSERT_TRUE(spinUntil([&] { return notices.entries.size() == 1; }));
    spinBriefly();
    EXPECT_FALSE(shown("passwordStoreProblem"));
}

TEST_F(SSHPageViewTest, AFailedPathLookupHidesThePanel) {
    // An empty optional stands for a lookup that failed. It is set after the page opened, so the
    // panel disappears because pressing the test button asks for the path again.
    fake.pathAnswers = {std::nullopt};
    state->setPasswordText("pw");
    press("testButton");
    ASSERT_TRUE(spinUntil([&] { return !state->hasConfigPath(); }));
    EXPECT_FALSE(shown("pathPanel"));
}

// Saving accepts the empty password that a connection test would reject.
TEST_F(SSHPageViewTest, SaveButtonSavesTheFieldTexts) {
    press("saveButton");
    ASSERT_TRUE(spinUntil([&] { return notices.entries.size() == 1; }));
    // Fatal on a mismatch, since the next line indexes into the list.
    ASSERT_EQ(fake.saves.size(), 1u);
    EXPECT_EQ(fake.saves[0], SSHConfig("192.168.1.100", "22", "root", ""));
}

// Nothing invisible lies over the buttons: a click on any edge of them reaches them, also with
// the four validation messages shown and the buttons at the bottom of the window.
TEST_F(SSHPageViewTest, EveryEdgeOfTheButtonsTakesAClick) {
    // The second size is too low for the content, so there the buttons must be scrolled into
    // place.
    for (const QSize size : {QSize(500, 500), QSize(400, 300)}) {
        window.resize(size);
        page->setSize(window.size());
        // One invalid value for each of the four fields, so that all four messages take up height
        // above the buttons.
        state->setHostText("");
        state->setPortText("abc");
        state->setUsernameText("");
        state->setPasswordText("");
        press("testButton");
        spinBriefly();
        ASSERT_TRUE(shown("usernameFieldMessage"));
        auto* body = item("body");
        // The body's contentItem is the scrolling item that has contentY; that item's own
        // contentItem holds the children, and button positions are measured in it.
        auto* flick = qvariant_cast<QQuickItem*>(body->property("contentItem"));
        for (const char* name : {"saveButton", "testButton"}) {
            QQuickItem* button = item(name);
            // Scrolled so that its bottom edge sits on the bottom of the view.
            const qreal bottom =
                button
                    ->mapToItem(flick->property("contentItem").value<QQuickItem*>(),
                                QPointF(0, button->height()))
                    .y();
            // For example, a button ending at 420 in a body 250 high gives contentY 170, which
            // puts its edge at 250. One ending at 200 would give -50, so the offset is held at 0.
            QQmlProperty(flick, "contentY").write(std::max<qreal>(0, bottom - body->height()));
            spinBriefly();
            // The middle of each side, moved 2 or 3 pixels inwards: a button of 100 by 40 is
            // clicked at (50,38), (50,2), (3,20) and (97,20).
            for (const QPointF at :
                 {QPointF(button->width() / 2, button->height() - 2),
                  QPointF(button->width() / 2, 2), QPointF(3, button->height() / 2),
                  QPointF(button->width() - 3, button->height() / 2)}) {
                // A new spy for each click, so the count covers that click alone. The signal is
                // named by string because the button's type comes from QML.
                QSignalSpy clicked(button, SIGNAL(clicked()));
                const QPoint scene = button->mapToScene(at).toPoint();
                // A point below the window would miss the button for a reason this test is not
                // about.
                ASSERT_LT(scene.y(), window.height()) << name;
                // A real mouse event passes through the window's delivery, so an item lying on top
                // would take it; press() could not show that.
                QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, scene);
                EXPECT_EQ(clicked.count(), 1) << name << " at " << at.x() << "," << at.y() << " in "
                                              << size.width() << "x" << size.height();
            }
        }
    }
}

// Going home must replace the current route, which is why the spy watches replaceRequested.
TEST_F(SSHPageViewTest, BackArrowNavigatesHome) {
    Router::instance()->setRoutes({{"/", QUrl("qrc:/home.qml")}, {"/ssh", QUrl("qrc:/ssh.qml")}});
    QSignalSpy replaced(Router::instance(), &Router::replaceRequested);
    press("backButton");
    ASSERT_EQ(replaced.count(), 1);
    // The second argument of the signal carries the route path.
    EXPECT_EQ(replaced.at(0).at(1).toString(), "/");
}

TEST_F(SSHPageViewTest, TheBodyScrollsInALowWindow) {
    window.resize(400, 300);
    page->setSize(window.size());
    state->setPasswordText("pw");
    runTask(state->testConnection()); // the banner adds height
    spinBriefly();
    auto* body = item("body");
    auto* flick = qvariant_cast<QQuickItem*>(body->property("contentItem"));
    ASSERT_TRUE(flick);
    // Content taller than the body is what makes scrolling possible at all.
    EXPECT_GT(flick->property("contentHeight").toReal(), body->height());
    // The banner, at the very bottom, can be brought into view.
    QQmlProperty(flick, "contentY")
        .write(flick->property("contentHeight").toReal() - body->height());
    // The offset just written is the largest useful one: content of 420 in a body of 250 scrolls
    // to 170.
    spinBriefly();
    // Mapped into the body, which does not move with its content, so the result includes the
    // scroll offset.
    const QPointF bannerBottom =
        item("connectedBanner")->mapToItem(body, QPointF(0, item("connectedBanner")->height()));
    // One pixel of tolerance for fractional layout positions.
    EXPECT_LE(bannerBottom.y(), body->height() + 1);
}

// Nothing here writes contentY: the page itself has to scroll the banner into view.
TEST_F(SSHPageViewTest, TheConnectedBannerIsInViewAfterASuccessfulTestAtTheDefaultSize) {
    auto* body = item("body");
    auto* flick = qvariant_cast<QQuickItem*>(body->property("contentItem"));
    ASSERT_TRUE(flick);
    // The claim is about the size SetUp gives the window, so a change there should stop this test.
    ASSERT_EQ(window.height(), 500);
    state->setPasswordText("pw");
    press("testButton");
    ASSERT_TRUE(spinUntil([&] { return shown("connectedBanner"); }));
    auto* banner = item("connectedBanner");
    spinBriefly(); // the layout places the banner
    auto* content = qvariant_cast<QQuickItem*>(flick->property("contentItem"));
    // Measured in the content, so it is independent of how far the view has scrolled.
    const qreal bannerBottomInContent =
        banner->mapToItem(content, QPointF(0, banner->height())).y();
    // Below the fold of the unscrolled body: the check is not empty.
    ASSERT_GT(bannerBottomInContent, body->height());
    // The same banner as seen through the body: a bottom at 520 in the content with contentY 80
    // lies at 440 here.
    const QRectF r = banner->mapRectToItem(body, QRectF(0, 0, banner->width(), banner->height()));
    EXPECT_GE(r.top(), 0);
    EXPECT_LE(r.bottom(), body->height() + 0.5)
        << "banner bottom at " << bannerBottomInContent << " in the content, contentY "
        << flick->property("contentY").toReal() << ", body height " << body->height();
    // The buttons that started it stay in view too.
    const QPointF testTop = item("testButton")->mapToItem(body, QPointF(0, 0));
    // Scrolling too far would push the test button out at the top.
    EXPECT_GE(testTop.y(), 0);
}

// What AT-SPI reads comes from these interfaces.
QAccessibleInterface* accessible(QQuickItem* item) {
    // Qt owns the returned interface, so callers must not delete it. It is null for an object that
    // has none.
    return QAccessible::queryAccessibleInterface(item);
}

// Every element an AT-SPI client sees below the window, as role and name.
std::vector<std::pair<QAccessible::Role, QString>> accessibleTree(QQuickWindow& window) {
    std::vector<std::pair<QAccessible::Role, QString>> out;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* iface) {
        // An invisible element is skipped together with everything below it.
        if (!iface || iface->state().invisible)
            return;
        // Parents are listed before their children.
        out.emplace_back(iface->role(), iface->text(QAccessible::Name));
        for (int i = 0; i < iface->childCount(); ++i)
            walk(iface->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(&window));
    return out;
}

// The login method's fields: shown for their method only, named for assistive technology,
// the passphrase masked like the password.
TEST_F(SSHPageViewTest, LoginMethodFieldsFollowTheMethodAndAreNamed) {
    // The login method a fresh page starts with needs neither a key file nor a passphrase.
    EXPECT_FALSE(shown("keyFileField"));
    EXPECT_FALSE(shown("passphraseField"));
    auto* method = accessible(item("loginMethodField"));
    ASSERT_TRUE(method);
    EXPECT_EQ(method->role(), QAccessible::ComboBox);
    EXPECT_EQ(method->text(QAccessible::Name), "登录方式");

    // Method 1 is the one that brings up both key fields; method 2, set at the end, hides them
    // again.
    state->setLoginMethod(1);
    state->setPassphraseText("phrase-Zebra");
    spinBriefly();
    EXPECT_TRUE(shown("keyFileField"));
    EXPECT_TRUE(shown("passphraseField"));
    EXPECT_TRUE(shown("chooseKeyFileButton"));
    EXPECT_EQ(accessible(input("keyFileField"))->text(QAccessible::Name), "密钥文件");
    EXPECT_EQ(accessible(item("chooseKeyFileButton"))->text(QAccessible::Name), "选择密钥文件");
    auto* phrase = accessible(input("passphraseField"));
    EXPECT_EQ(phrase->text(QAccessible::Name), "密钥口令");
    // Looks for a fragment, so a partly masked passphrase would fail as well.
    EXPECT_FALSE(phrase->text(QAccessible::Value).contains("Zebra"));
    // The password field keeps its place under this method but is announced by another name, as
    // optional and for sudo.
    EXPECT_EQ(accessible(input("passwordField"))->text(QAccessible::Name),
              "用户密码（sudo 用，可选）");

    // Typed text goes back to the state; the chooser's file URL becomes a path.
    input("keyFileField")->forceActiveFocus();
    typeInto("/k");
    EXPECT_EQ(state->keyFileText(), "/k");
    state->_chooseKeyFile(QUrl::fromLocalFile("/home/ops/.ssh/id_rsa"));
    EXPECT_EQ(input("keyFileField")->property("text").toString(), "/home/ops/.ssh/id_rsa");

    state->setLoginMethod(2);
    spinBriefly();
    EXPECT_FALSE(shown("keyFileField"));
    EXPECT_FALSE(shown("passphraseField"));
}

TEST_F(SSHPageViewTest, AssistiveTechnologyNamesAndPressesEverything) {
    struct Case {
        QQuickItem* item;
        QAccessible::Role role;
        QString name;
    };
    // For the fields it is the inner editor that carries role and name, so input() is used;
    // buttons and the path text are looked up directly.
    const Case cases[] = {
        {input("hostField"), QAccessible::EditableText, "服务器地址"},
        {input("portField"), QAccessible::EditableText, "端口"},
        {input("usernameField"), QAccessible::EditableText, "用户名"},
        {input("passwordField"), QAccessible::EditableText, "密码"},
        {item("backButton"), QAccessible::Button, "返回"},
        {item("saveButton"), QAccessible::Button, "保存配置"},
        {item("testButton"), QAccessible::Button, "测试连接"},
        {item("pathText"), QAccessible::StaticText, "/work/dir/ssh_config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        auto* iface = accessible(c.item);
        ASSERT_TRUE(iface);
        EXPECT_EQ(iface->role(), c.role);
        EXPECT_EQ(iface->text(QAccessible::Name), c.name);
    }

    // A press over the accessibility bus runs the action.
    auto* save = accessible(item("saveButton"));
    ASSERT_TRUE(save->actionInterface());
    save->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The save must be recorded before the test starts, since the later counts build on it.
    ASSERT_TRUE(spinUntil([&] { return fake.saves.size() == 1; }));

    // ... but not on a disabled button, which says it is disabled.
    state->setPasswordText("pw");
    // Keeps the test running, and with it the disabled buttons, until the gate is opened.
    fake.remoteGate = std::make_shared<Gate>();
    accessible(item("testButton"))
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    spinBriefly();
    ASSERT_TRUE(state->isLoading());
    EXPECT_TRUE(save->state().disabled);
    EXPECT_TRUE(accessible(item("testButton"))->state().disabled);
    // Leaving the page stays possible during a running test.
    EXPECT_FALSE(accessible(item("backButton"))->state().disabled);
    save->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    accessible(item("testButton"))
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    // Gives a wrongly accepted press time to show up in the counts below.
    spinBriefly();
    // Still the one save and the one remote call from before the buttons were disabled.
    EXPECT_EQ(fake.saves.size(), 1u);
    EXPECT_EQ(fake.calls.size(), 1u);
    fake.remoteGate->open();
    ASSERT_TRUE(spinUntil([&] { return !state->isLoading(); }));

    // The messages and the banner are read as text.
    auto findLabel = [&](const QString& text) {
        // Walks the tree afresh on each call, so it sees labels that appeared since the last one.
        for (const auto& [role, name] : accessibleTree(window)) {
            if (role == QAccessible::StaticText && name == text)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(findLabel("SSH连接已建立，可以进行时间同步操作"));
    EXPECT_TRUE(findLabel("配置文件路径:"));
    // An empty user name makes the next press fail validation, which brings up a message to look
    // for.
    state->setUsernameText("");
    press("testButton");
    spinBriefly();
    EXPECT_TRUE(findLabel("请输入用户名"));
    // The glyphs are decoration: no element is named after a ligature.
    for (const auto& [role, name] : accessibleTree(window)) {
        for (const char* glyph :
             {"arrow_back", "computer", "router", "person", "lock", "save", "wifi", "check_circle"})
            EXPECT_NE(name, glyph);
    }
}

TEST_F(SSHPageViewTest, ThePasswordNeverReachesTheAccessibilityBus) {
    state->setPasswordText("hunter2-secret");
    spinBriefly();
    auto* iface = accessible(input("passwordField"));
    ASSERT_TRUE(iface);
    // This state flag is how a screen reader knows not to echo the field.
    EXPECT_TRUE(iface->state().passwordEdit);
    // Still in the tree under its name, reachable from the window as AT-SPI walks it.
    const auto tree = accessibleTree(window);
    EXPECT_NE(
        std::find(tree.begin(), tree.end(), std::pair{QAccessible::EditableText, QString("密码")}),
        tree.end());
    EXPECT_EQ(iface->parent()->indexOfChild(iface) >= 0, true);
    // The other fields are still read out in full.
    EXPECT_EQ(accessible(input("hostField"))->text(QAccessible::Value), "192.168.1.100");
    for (auto t :
         {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help}) {
        // A fragment is enough to catch a partial leak in any of the four texts.
        EXPECT_FALSE(iface->text(t).contains("hunter2")) << t;
    }
    // Screen readers read a text field through its text interface: it must be there and show
    // only the mask, one character for each typed one.
    QAccessibleTextInterface* text = iface->textInterface();
    ASSERT_NE(text, nullptr);
    // "hunter2-secret" has 14 characters, so the mask must have 14 too.
    EXPECT_EQ(text->characterCount(), QString("hunter2-secret").size());
    EXPECT_FALSE(text->text(0, text->characterCount()).contains("hunter2"));
    // Qt's own field reads `text` through a value interface; the stand-in offers none. Should
    // one come back, it must not read out the password.
    QAccessibleValueInterface* value = iface->valueInterface();
    // Not fatal, so that the check below still runs if an interface is present.
    EXPECT_EQ(value, nullptr) << "a value interface on the password field";
    if (value) {
        EXPECT_FALSE(value->currentValue().toString().contains("hunter2"));
    }
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the application object, whose constructor picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Qt derives settings and data locations from these names, so the tests get locations of their
    // own.
    QCoreApplication::setOrganizationName("sshclock-tests");
    QCoreApplication::setApplicationName("sshclock-tests");
    // The style has to be chosen before any QML that uses Qt Quick Controls is loaded.
    QQuickStyle::setStyle("Material");
    sshclock::installButtonAccessibility(); // as the app does
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
