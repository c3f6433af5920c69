// The "主机密钥已改变" dialog on the settings screen, drawn offscreen, against the test sshd
// with a known_hosts file that holds an old key for it among other lines: the dialog shows
// both fingerprints and the warning, "取消" has the focus and leaves the file byte for byte as
// it was, "删除旧密钥并重新连接" removes only that host's record, the test runs again, passes
// and names the key it recorded. Both buttons are pressed through their accessible action, as
// assistive technology presses them.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "event_loop.h"
#include "fake_services.h"
#include "host_key_prompt.h"
#include "peer_fixture.h"
#include "run_task.h"
#include "ssh_page.h"

Q_IMPORT_QML_PLUGIN(Sshclock_CommonPlugin)
Q_IMPORT_QML_PLUGIN(Sshclock_SshPlugin)

using namespace sshclock;
using namespace sshclock::testing;

namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString keygenFingerprint(const QString& pubFile) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/ssh-keygen"), {"-lf", pubFile});
    EXPECT_TRUE(p.waitForFinished(10000));
    return QString::fromUtf8(p.readAllStandardOutput()).section(' ', 1, 1);
}

// Presses a button the way AT-SPI does: its accessible press action.
void pressAccessibly(QQuickItem* button) {
    ASSERT_TRUE(button);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(iface);
    QAccessibleActionInterface* actions = iface->actionInterface();
    ASSERT_TRUE(actions);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
}

class HostKeyDialogView : public ::testing::Test {
protected:
    void SetUp() override {
        SSHCLOCK_REQUIRE_TEST_PEERS();
        ASSERT_TRUE(dir.isValid());
        peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
        field = QString("[127.0.0.1]:%1").arg(peer->port()).toUtf8();
        before = "# servers of the lab\n"
                 "[10.1.2.3]:2222 " +
                 typeAndKey("rsa") + "\n" + field + " " + typeAndKey("ed25519-alt") + "\n" +
                 "|1|TL7yLvQUGlU/GSSlhbORWIet9+g=|dKFcGJpUvm9oBG8URPEWirTvo4A= " +
                 typeAndKey("ecdsa256") + "\n";
        QFile f(knownHosts());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(before);
        f.close();

        fake.install();
        ScreenServices& s = screenServices();
        const QString path = knownHosts();
        s.runRemote = [path](QString host, qint64 port, QString user, PasswordSource source,
                             QString command) {
            RemoteCommandOptions options;
            options.knownHostsPath = path;
            options.debug = options.trace = false;
            return runRemoteCommand(host, port, user, source, command, options);
        };
        s.knownHostsPath = path;

        engine.addImportPath("qrc:/");
        window.resize(500, 500);
        QQmlComponent component(&engine, QUrl("qrc:/Sshclock/Ssh/SSHPageView.qml"));
        QObject* made = component.create();
        ASSERT_TRUE(made) << component.errorString().toStdString();
        page = qobject_cast<QQuickItem*>(made);
        ASSERT_TRUE(page);
        page->setParentItem(window.contentItem());
        page->setSize(window.size());
        window.show();
        state = page->findChild<SSHPage*>("sshPageState");
        ASSERT_TRUE(state);
        dialog = page->findChild<QObject*>("hostKeyChangedDialog");
        ASSERT_TRUE(dialog);
        spinFor(20);
        state->setHostText(peer->host());
        state->setPortText(QString::number(peer->port()));
        state->setUsernameText(peer->user());
        state->setPasswordText(peer->password());
    }
    void TearDown() override {
        delete page;
        resetScreenServices();
    }
    QString knownHosts() const { return dir.filePath("known_hosts"); }
    QByteArray typeAndKey(const QString& name) const {
        return peer->publicKeyLine(name).section(' ', 0, 1).toUtf8();
    }
    QString pubFile(const QString& name) const {
        return peer->info().value("all_host_keys").toObject().value(name).toString();
    }
    QQuickItem* dialogItem(const char* name) {
        auto* found = dialog->findChild<QQuickItem*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    bool dialogOpen() { return dialog->property("opened").toBool(); }

    QTemporaryDir dir;
    std::unique_ptr<TestPeer> peer;
    QByteArray field, before;
    FakeServices fake;
    NoticeLog notices;
    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* page = nullptr;
    SSHPage* state = nullptr;
    QObject* dialog = nullptr;
};

TEST_F(HostKeyDialogView, CancelChangesNothingAndRemoveReconnectsWithTheNewKey) {
    runTask(state->testConnection());
    ASSERT_TRUE(spinUntil([&] { return dialogOpen(); })) << "the dialog did not open";
    EXPECT_EQ(dialog->property("title").toString(), "主机密钥已改变");
    EXPECT_TRUE(dialog->property("modal").toBool());
    const QString oldKey = "ED25519 " + keygenFingerprint(pubFile("ed25519-alt"));
    const QString newKey = "ED25519 " + keygenFingerprint(pubFile("ed25519"));
    EXPECT_EQ(dialogItem("recordedKey")->property("text").toString(), oldKey);
    EXPECT_EQ(dialogItem("presentedKey")->property("text").toString(), newKey);
    const QString warning = dialogItem("hostKeyWarning")->property("text").toString();
    EXPECT_TRUE(warning.contains("拦截")) << warning.toStdString();
    EXPECT_TRUE(warning.contains(knownHosts() + " 第 3 行")) << warning.toStdString();
    QQuickItem* cancel = dialogItem("cancelButton");
    QQuickItem* remove = dialogItem("removeAndReconnectButton");
    EXPECT_EQ(cancel->property("text").toString(), "取消");
    EXPECT_EQ(remove->property("text").toString(), "删除旧密钥并重新连接");
    EXPECT_TRUE(cancel->hasActiveFocus()) << "取消 is the default and has the focus";
    // The failure is explained under the buttons, and the notice's text stays as it was.
    ASSERT_FALSE(notices.entries.empty());
    EXPECT_EQ(notices.entries.back().text,
              "连接失败: AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(state->explanation().contains("主机密钥")) << state->explanation().toStdString();
    auto* explanation = page->findChild<QQuickItem*>("explanationText");
    ASSERT_TRUE(explanation);
    EXPECT_TRUE(explanation->isVisible());
    EXPECT_EQ(explanation->property("text").toString(), state->explanation());

    pressAccessibly(cancel);
    ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_FALSE(state->hostKeyPrompt()->isOpen());
    EXPECT_EQ(readFile(knownHosts()), before) << "cancel changed the file";
    EXPECT_TRUE(peer->recordedCommands().isEmpty());

    // Again, and this time remove the old key.
    runTask(state->testConnection());
    ASSERT_TRUE(spinUntil([&] { return dialogOpen(); }));
    pressAccessibly(remove);
    ASSERT_TRUE(spinUntil([&] { return state->isConnected() && !state->isLoading(); }, 30000))
        << "the test did not run again and pass";
    EXPECT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_FALSE(state->hostKeyPrompt()->isOpen());

    QByteArray expected = before;
    expected.replace(field + " " + typeAndKey("ed25519-alt") + "\n", "");
    expected += field + " " + typeAndKey("ed25519") + "\n";
    EXPECT_EQ(readFile(knownHosts()), expected);
    EXPECT_EQ(peer->recordedCommands(), QStringList{SSHPage::kTestCommand});

    // The key it recorded is named in the notice's second line and under the buttons.
    ASSERT_FALSE(notices.entries.empty());
    EXPECT_EQ(notices.entries.back().text, "连接成功！");
    EXPECT_EQ(notices.entries.back().detail, "已记录服务器主机密钥 " + newKey);
    EXPECT_EQ(state->explanation(), "已记录服务器主机密钥 " + newKey);
    // And the settings screen says which known_hosts file that is.
    auto* path = page->findChild<QQuickItem*>("knownHostsPathText");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->property("text").toString(), knownHosts());
}

// In the smallest window the dialog stays inside it: every text can be scrolled into view in
// full, both buttons show, and 取消 keeps the focus.
TEST_F(HostKeyDialogView, AtTheSmallestSizeBothKeysCanBeReadAndBothButtonsShow) {
    window.resize(400, 300);
    page->setSize(window.size());
    runTask(state->testConnection());
    ASSERT_TRUE(spinUntil([&] { return dialogOpen(); })) << "the dialog did not open";
    spinFor(50);
    auto* box = qobject_cast<QQuickItem*>(dialog->property("contentItem").value<QObject*>());
    ASSERT_TRUE(box);
    const QRectF windowRect(0, 0, window.width(), window.height());
    const auto sceneRect = [](QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    for (const char* name : {"cancelButton", "removeAndReconnectButton"})
        EXPECT_TRUE(windowRect.contains(sceneRect(dialogItem(name)))) << name;
    EXPECT_TRUE(dialogItem("cancelButton")->hasActiveFocus());
    // The body does not fit: a scroll bar says so, and the keys scroll it with the focus kept.
    ASSERT_GT(box->property("contentHeight").toReal(), box->height());
    QQuickItem* bar = nullptr;
    for (QQuickItem* child : box->childItems())
        if (QString(child->metaObject()->className()).contains("ScrollBar"))
            bar = child;
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isVisible());
    QTest::keyClick(&window, Qt::Key_PageDown);
    EXPECT_GT(box->property("contentY").toReal(), 0);
    EXPECT_TRUE(dialogItem("cancelButton")->hasActiveFocus());
    for (const char* name : {"hostKeyWarning", "recordedKey", "presentedKey"}) {
        QQuickItem* label = dialogItem(name);
        EXPECT_FALSE(label->property("truncated").toBool()) << name;
        // Scrolled to it, all of it lies inside the dialog's body and the window.
        const qreal top =
            label->mapToItem(box->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        const qreal maxY = box->property("contentHeight").toReal() - box->height();
        box->setProperty("contentY", std::clamp(top + label->height() - box->height(), 0.0,
                                                std::max(0.0, maxY)));
        spinFor(20);
        const QRectF shown = sceneRect(label);
        EXPECT_TRUE(sceneRect(box).adjusted(-1, -1, 1, 1).contains(shown)) << name;
        EXPECT_TRUE(windowRect.contains(shown)) << name;
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName("sshclock-tests");
    QCoreApplication::setApplicationName("sshclock-tests");
    QQuickStyle::setStyle("Material");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
