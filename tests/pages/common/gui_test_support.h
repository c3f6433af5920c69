#pragma once

// Helpers for tests that drive the app's window offscreen.

#include <algorithm>
#include <memory>

#include <QAccessible>
#include <QEventLoop>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include "app.h"

namespace sshclock::testing {

// The whole app, loaded as main() loads it.
struct AppWindow {
    AppWindow() : engine(std::make_unique<QQmlApplicationEngine>()) {
        loaded = app::load(*engine);
        if (loaded)
            window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        if (window)
            exposed = QTest::qWaitForWindowExposed(window);
    }
    ~AppWindow() {
        // Tear down while the loop still runs so deferred deletes finish.
        engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    template <class T = QQuickItem> T* find(const QString& objectName) const {
        if (!window)
            return nullptr;
        if (T* found = window->findChild<T*>(objectName))
            return found;
        // Delegates (e.g. MonthGrid cells) have a parent item but no QObject parent.
        return qobject_cast<T*>(findItem(window->contentItem()->parentItem()
                                             ? window->contentItem()->parentItem()
                                             : window->contentItem(),
                                         objectName));
    }
    static QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
        if (!root)
            return nullptr;
        if (root->objectName() == objectName)
            return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = findItem(child, objectName))
                return found;
        return nullptr;
    }
    QVariant prop(const QString& objectName, const char* name) const {
        QObject* o = find<QObject>(objectName);
        return o ? o->property(name) : QVariant();
    }
    // Scrolls the nearest Flickable (a ScrollView's content) that holds the item until the whole
    // item is inside both that view and the window, as a person would before clicking.
    static void scrollIntoView(QQuickItem* item) {
        for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            const qreal top = item->mapToItem(p, QPointF(0, 0)).y();
            const qreal windowHeight = item->window() ? item->window()->height() : p->height();
            const qreal viewTop = std::max<qreal>(0, -p->mapToScene(QPointF(0, 0)).y());
            const qreal viewBottom =
                std::min<qreal>(p->height(), windowHeight - p->mapToScene(QPointF(0, 0)).y());
            qreal shift = 0;
            if (top < viewTop)
                shift = top - viewTop - 8;
            else if (top + item->height() > viewBottom)
                shift = top + item->height() - viewBottom + 8;
            if (shift != 0) {
                const qreal most =
                    std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
                p->setProperty("contentY", std::clamp<qreal>(
                                               p->property("contentY").toReal() + shift, 0, most));
                QCoreApplication::processEvents();
            }
            return;
        }
    }
    // A real mouse click at the centre of the item (scrolled into view first).
    void click(QQuickItem* item) const {
        scrollIntoView(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // Waits for the home screen's 确认同步 question (a sync that would move a clock by more
    // than 10 minutes) and answers it with a click on its 继续同步 (or 取消) button; false when
    // no question opened in time.
    bool answerSyncQuestion(bool confirm = true, int timeoutMs = 3000) const {
        QObject* dialog = find<QObject>(QStringLiteral("syncConfirmDialog"));
        if (!dialog ||
            !QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, timeoutMs))
            return false;
        QQuickItem* button =
            findItem(dialog->property("footer").value<QQuickItem*>(),
                     confirm ? QStringLiteral("confirmButton") : QStringLiteral("cancelButton"));
        if (!button)
            return false;
        click(button);
        return QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, timeoutMs);
    }

    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    bool loaded = false;
    bool exposed = false;
};

struct AccessibleNode {
    QAccessible::Role role;
    QString name;
    bool invisible;
};

// Every node of the window's accessibility tree, depth first.
inline std::vector<AccessibleNode> accessibleTree(QQuickWindow* window) {
    std::vector<AccessibleNode> nodes;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node,
                                                               int depth) {
        if (!node || depth > 64)
            return;
        nodes.push_back(
            {node->role(), node->text(QAccessible::Name), node->state().invisible != 0});
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return nodes;
}

inline bool hasNode(const std::vector<AccessibleNode>& nodes, QAccessible::Role role,
                    const QString& name) {
    for (const auto& n : nodes)
        if (n.role == role && n.name == name)
            return true;
    return false;
}

} // namespace sshclock::testing
