// The whole tool as an operator uses it, in the real window against the private test sshd:
// open the settings screen, type the server's address, port, user and password, save, test,
// go back and sync the clock from the home screen with what was saved.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "date_times.h"
#include "event_loop.h"
#include "gui_test_support.h"
#include "notices.h"
#include "peer_fixture.h"

namespace sshclock::testing {
namespace {

struct PostedNotices {
    PostedNotices() {
        QObject::connect(Notices::instance(), &Notices::posted, &context,
                         [this](const QString& text, Notices::Kind kind) {
                             texts << text;
                             kinds << kind;
                         });
    }
    bool waitFor(int count, int ms = 30000) {
        return spinUntil([&] { return texts.size() >= count; }, ms);
    }
    QObject context;
    QStringList texts;
    QList<Notices::Kind> kinds;
};

// Key presses that carry their text, one character at a time (QTest has no keyClicks for a
// QWindow, and keyClick(char) cannot type "Ö").
void typeText(QWindow* window, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QGuiApplication::sendEvent(window, &press);
        QGuiApplication::sendEvent(window, &release);
    }
}

// Types into the text field inside a form field, replacing what it holds, with real keys.
void typeInto(AppWindow& app, const QString& fieldName, const QString& text) {
    QQuickItem* field = app.find(fieldName);
    ASSERT_NE(field, nullptr) << fieldName.toStdString();
    auto* input = qvariant_cast<QQuickItem*>(field->property("input"));
    ASSERT_NE(input, nullptr);
    app.click(input);
    ASSERT_TRUE(QTest::qWaitFor([&] { return input->hasActiveFocus(); }, 2000));
    QTest::keyClick(app.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(app.window, Qt::Key_Backspace);
    typeText(app.window, text);
    ASSERT_EQ(input->property("text").toString(), text);
}

TEST(AppFlow, SaveAndTestOnTheSettingsScreenThenSyncFromHome) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd();

    // The settings file goes to the working directory, the host keys under the data folder.
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());

    PostedNotices notices;
    {
        AppWindow app;
        ASSERT_TRUE(app.loaded);
        app.click(app.find("settingsButton"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.find("hostField") != nullptr; }, 5000));

        typeInto(app, "hostField", peer->host());
        typeInto(app, "portField", " " + QString::number(peer->port()) + " ");
        typeInto(app, "usernameField", peer->user());
        typeInto(app, "passwordField", peer->password());

        app.click(app.find("saveButton"));
        ASSERT_TRUE(notices.waitFor(1));
        EXPECT_EQ(notices.texts[0], "配置已保存到本地文件");

        app.click(app.find("testButton"));
        ASSERT_TRUE(notices.waitFor(2));
        EXPECT_EQ(notices.texts[1], "连接成功！");
        EXPECT_TRUE(app.find("connectedBanner")->isVisible());

        app.click(app.find("backButton"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.find("syncButton") != nullptr; }, 5000));
        auto* panel = app.window->findChild<DateTimes*>();
        ASSERT_NE(panel, nullptr);
        const QString selection = panel->selectedText();

        app.click(app.find("syncButton"));
        ASSERT_TRUE(notices.waitFor(3));
        EXPECT_EQ(notices.texts[2], "时间同步成功！服务器时间已设置为: " + selection);
        EXPECT_EQ(notices.kinds[2], Notices::Kind::Success);
        // The home screen also reads the server's clock when it opens (the server clock card,
        // on its own connections); the picked-time sync's own command is as it was, through
        // sudo since the test user is not root.
        QStringList syncCommands;
        int clockReads = 0;
        for (const QString& command : peer->recordedCommands()) {
            // Clock reads go through /bin/sh (remote_script.h); the sync without the hardware
            // clock is the plain sudo line.
            if (command.startsWith("exec /bin/sh -c '"))
                ++clockReads;
            else
                syncCommands << command;
        }
        EXPECT_EQ(syncCommands, QStringList({R"(echo "SSH connection test successful")",
                                             "sudo -S -p '' date -s \"" + selection + "\""}));
        EXPECT_GE(clockReads, 1);
    }
    QDir::setCurrent(previous);
}

} // namespace
} // namespace sshclock::testing
