// Server output, errors, paths, host names and typed text reach labels on both screens and in
// the dialogs. Every text item of the app must show such text as it is: markup that Qt's rich
// text would draw (a big green "时间同步成功！" inside a red failure notice) or fetch (an image
// from a URL) is shown literally, and nothing is fetched.
#include <set>

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QPointer>
#include <QQmlContext>
#include <QTcpServer>

#include "event_loop.h"
#include "gui_test_support.h"
#include "router.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

// Every text item of the app's own QML under the window: the item tree and each item's
// QObject children (closed dialogs keep their content there). The Controls style's own items
// (a dialog's title, a field's placeholder) show only the app's fixed texts.
std::vector<QQuickItem*> textItems(QQuickWindow* window) {
    std::set<QQuickItem*> seen;
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item || !seen.insert(item).second)
            return;
        const QQmlContext* context = qmlContext(item);
        if (item->inherits("QQuickText") && context &&
            context->baseUrl().toString().contains(QLatin1String("/Sshclock/")))
            out.push_back(item);
        for (QQuickItem* child : item->childItems())
            walk(child);
        for (QQuickItem* child : item->findChildren<QQuickItem*>(Qt::FindDirectChildrenOnly))
            walk(child);
    };
    QQuickItem* root = window->contentItem();
    walk(root->parentItem() ? root->parentItem() : root);
    for (QQuickItem* item : window->findChildren<QQuickItem*>())
        walk(item);
    return out;
}

// Puts `markup` into every text item of the screen on show and checks that it is laid out as
// the literal characters (its width is that of the whole string, tags and all).
int expectLiteral(QQuickWindow* window, const QString& markup, const char* screen) {
    std::vector<QPointer<QQuickItem>> items;
    for (QQuickItem* item : textItems(window))
        items.emplace_back(item);
    for (QQuickItem* item : items) {
        const QString name = item->objectName().isEmpty()
                                 ? QString::fromLatin1(item->metaObject()->className())
                                 : item->objectName();
        SCOPED_TRACE(std::string(screen) + ": " + name.toStdString() + " \"" +
                     item->property("text").toString().toStdString() + "\"");
        EXPECT_EQ(item->property("textFormat").toInt(), 0) << "not Text.PlainText";
        item->setProperty("elide", 3);    // Text.ElideNone
        item->setProperty("wrapMode", 0); // Text.NoWrap
        item->setProperty("text", markup);
    }
    spinFor(50);
    for (QQuickItem* item : items) {
        if (!item)
            continue; // the screen before, gone
        SCOPED_TRACE(std::string(screen) + ": " + item->objectName().toStdString());
        const QFontMetricsF metrics(item->property("font").value<QFont>());
        EXPECT_GE(item->property("contentWidth").toDouble(),
                  0.9 * metrics.horizontalAdvance(markup))
            << "drawn as markup";
    }
    return int(items.size());
}

TEST(AppPlainText, MarkupInEveryLabelIsShownLiterallyAndNothingIsFetched) {
    QTcpServer web;
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost));
    int requests = 0;
    QObject::connect(&web, &QTcpServer::newConnection, [&] {
        ++requests;
        delete web.nextPendingConnection();
    });
    const QString markup =
        QStringLiteral("<img src=\"http://127.0.0.1:%1/x.png\"><a href=\"http://127.0.0.1:%1/a\">"
                       "<font color=\"green\" size=\"6\">时间同步成功！</font></a>")
            .arg(web.serverPort());

    AppWindow app;
    ASSERT_TRUE(app.loaded);
    const int onHome = expectLiteral(app.window, markup, "home");
    // The home screen's notice bar, clock card, server card and explanation, and its dialogs.
    EXPECT_GE(onHome, 10);

    ASSERT_TRUE(Router::instance()->navigate(QStringLiteral("/ssh")));
    ASSERT_TRUE(spinUntil([&] { return app.find("sshPage") != nullptr; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    spinFor(50);
    const int onSettings = expectLiteral(app.window, markup, "settings");
    // The settings screen's explanation, path panel, field messages and host-key dialog.
    EXPECT_GE(onSettings, 10);

    spinFor(300);
    EXPECT_EQ(requests, 0) << "a URL in the text was fetched";
}

} // namespace
