/*
 * Gives assistive technology a separate view of the Quick buttons that carry a marker property.
 * installButtonAccessibility() registers a factory with Qt, which returns a ButtonAccessible for a
 * marked button and null for other objects, leaving those to Qt. The base class reads geometry,
 * window and common states from the item, while the item's Accessible attached object supplies
 * texts and receives the press. The item is held through a QPointer, so it can be destroyed first;
 * the methods that read it test for null and then answer with empty values.
 */
#include "item_accessible.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>

namespace sshclock {

QuickItemAccessible::QuickItemAccessible(QQuickItem* item) : QAccessibleObject(item), _item(item) {}

QWindow* QuickItemAccessible::window() const {
    return _item ? _item->window() : nullptr;
}

QAccessibleInterface* QuickItemAccessible::parent() const {
    // The nearest ancestor that lists this item among its children.
    for (QQuickItem* up = _item ? _item->parentItem() : nullptr; up; up = up->parentItem()) {
        // An ancestor may have no interface at all, so null moves the search one level up instead
        // of ending it.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(up);
        if (iface && iface->indexOfChild(this) >= 0)
            return iface;
    }
    // With no such ancestor the window's own interface serves as parent; an item outside a window
    // has none.
    return _item && _item->window() ? QAccessible::queryAccessibleInterface(_item->window())
                                    : nullptr;
}

QRect QuickItemAccessible::rect() const {
    if (!_item || !_item->window())
        return {};
    // Item coordinates go to the scene first, then to the screen: scene point (10, 20) in a window
    // whose content starts at (100, 200) becomes (110, 220). The size is taken from the scene
    // rectangle, so scaling counts.
    const QRectF scene = _item->mapRectToScene(QRectF(0, 0, _item->width(), _item->height()));
    const QPoint origin = _item->window()->mapToGlobal(scene.topLeft().toPoint());
    return QRect(origin, scene.size().toSize());
}

QObject* QuickItemAccessible::attached() const {
    if (!_item)
        return nullptr;
    for (QObject* child : _item->children()) {
        // Qt keeps this class private, so it is found by its class name instead of a cast.
        if (child->inherits("QQuickAccessibleAttached"))
            return child;
    }
    return nullptr;
}

QString QuickItemAccessible::attachedText(const char* name) const {
    QObject* a = attached();
    return a ? a->property(name).toString() : QString();
}

QAccessible::State QuickItemAccessible::itemState() const {
    QAccessible::State s;
    if (!_item)
        return s;
    s.focusable = true;
    s.focused = _item->hasActiveFocus();
    s.disabled = !_item->isEnabled();
    // isVisible() stays true at opacity 0, hence the separate opacity test.
    s.invisible = !_item->isVisible() || qFuzzyIsNull(_item->opacity()) || !_item->window() ||
                  !_item->window()->isVisible();
    return s;
}

namespace {

// Must match the QML property's spelling exactly; on an item without it the lookup gives an
// invalid QVariant, which reads as false.
constexpr const char* kButtonMarker = "pressableWhenEnabled";

class ButtonAccessible : public QuickItemAccessible, public QAccessibleActionInterface {
public:
    using QuickItemAccessible::QuickItemAccessible;

    void* interface_cast(QAccessible::InterfaceType type) override {
        // Qt asks for the action interface through this call. The cast to that base matters, since
        // a void pointer cannot adjust the address for a second base class later.
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return QuickItemAccessible::interface_cast(type);
    }

    QAccessible::Role role() const override { return QAccessible::Button; }

    QString text(QAccessible::Text t) const override {
        if (!item())
            return {};
        switch (t) {
        case QAccessible::Name: {
            // The name set in QML wins; without one the button's own label is used.
            const QString name = attachedText("name");
            return name.isEmpty() ? item()->property("text").toString() : name;
        }
        case QAccessible::Description:
            return attachedText("description");
        default:
            return {};
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = itemState();
        if (item()) {
            s.pressed = item()->property("pressed").toBool();
            s.checkable = item()->property("checkable").toBool();
            // A button that is not checkable is never reported as checked.
            s.checked = s.checkable && item()->property("checked").toBool();
        }
        return s;
    }

    QStringList actionNames() const override {
        return {QAccessibleActionInterface::pressAction(),
                QAccessibleActionInterface::setFocusAction()};
    }
    void doAction(const QString& name) override {
        // This test comes before both actions, so a disabled button refuses focus here as well as
        // a press.
        if (!item() || !item()->isEnabled())
            return;
        if (name == QAccessibleActionInterface::pressAction()) {
            // The QML handler (`Accessible.onPressAction`) does the press.
            if (QObject* a = attached())
                QMetaObject::invokeMethod(a, "pressAction");
        } else if (name == QAccessibleActionInterface::setFocusAction()) {
            item()->forceActiveFocus();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* buttonFactory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !item->inherits("QQuickAbstractButton") || !item->property(kButtonMarker).toBool())
        return nullptr;
    // Qt's accessibility cache takes ownership of the returned interface and deletes it.
    return new ButtonAccessible(item);
}

} // namespace

void installButtonAccessibility() {
    // The initialiser of a function-local static runs on the first call alone.
    static const bool installed = [] {
        QAccessible::installFactory(buttonFactory);
        return true;
    }();
    (void)installed;
}

} // namespace sshclock
