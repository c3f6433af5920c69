#include "secret_text_accessible.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>

namespace sshclock {

namespace {

constexpr const char* kMarker = "secretText";

class SecretTextAccessible : public QAccessibleObject,
                             public QAccessibleTextInterface,
                             public QAccessibleActionInterface {
public:
    explicit SecretTextAccessible(QQuickItem* item) : QAccessibleObject(item), _item(item) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return QAccessibleObject::interface_cast(type);
    }

    QWindow* window() const override { return _item ? _item->window() : nullptr; }

    QAccessibleInterface* parent() const override {
        // The nearest ancestor that lists this field among its children.
        for (QQuickItem* up = _item ? _item->parentItem() : nullptr; up; up = up->parentItem()) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(up);
            if (iface && iface->indexOfChild(this) >= 0)
                return iface;
        }
        return _item && _item->window() ? QAccessible::queryAccessibleInterface(_item->window())
                                        : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!_item)
            return {};
        switch (t) {
        case QAccessible::Name:
            return attached("name");
        case QAccessible::Description:
            return attached("description");
        case QAccessible::Value:
            return shownText();
        default:
            return {};
        }
    }
    // Assistive technology may not write the field: an input it cannot read is no input for it.
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!_item || !_item->window())
            return {};
        const QRectF scene = _item->mapRectToScene(QRectF(0, 0, _item->width(), _item->height()));
        const QPoint origin = _item->window()->mapToGlobal(scene.topLeft().toPoint());
        return QRect(origin, scene.size().toSize());
    }

    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!_item)
            return s;
        s.focusable = true;
        s.editable = !_item->property("readOnly").toBool();
        s.readOnly = !s.editable;
        s.focused = _item->hasActiveFocus();
        s.disabled = !_item->isEnabled();
        s.invisible = !_item->isVisible();
        s.passwordEdit = hidesText();
        return s;
    }

    // Text interface, over what the field shows.
    void selection(int, int* start, int* end) const override {
        *start = _item ? _item->property("selectionStart").toInt() : 0;
        *end = _item ? _item->property("selectionEnd").toInt() : 0;
    }
    int selectionCount() const override {
        int start = 0, end = 0;
        selection(0, &start, &end);
        return start == end ? 0 : 1;
    }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override {
        return _item ? _item->property("cursorPosition").toInt() : 0;
    }
    void setCursorPosition(int position) override {
        if (_item)
            _item->setProperty("cursorPosition", position);
    }
    QString text(int start, int end) const override { return shownText().mid(start, end - start); }
    int characterCount() const override { return int(shownText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = offset;
        *end = offset;
        return {};
    }

    // Action interface: focusing is all an assistive tool may do.
    QStringList actionNames() const override {
        return {QAccessibleActionInterface::setFocusAction()};
    }
    void doAction(const QString& name) override {
        if (_item && name == QAccessibleActionInterface::setFocusAction())
            _item->forceActiveFocus();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    bool hidesText() const { return _item && _item->property("echoMode").toInt() != 0; }
    QString shownText() const {
        return _item ? _item->property("displayText").toString() : QString();
    }
    QString attached(const char* name) const {
        QQmlContext* context = qmlContext(_item);
        if (!context)
            return {};
        return QQmlProperty(_item, QStringLiteral("Accessible.") + QLatin1String(name), context)
            .read()
            .toString();
    }

    QPointer<QQuickItem> _item;
};

QAccessibleInterface* secretTextFactory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !item->inherits("QQuickTextInput") || item->property(kMarker).isNull())
        return nullptr;
    return new SecretTextAccessible(item);
}

} // namespace

void installSecretTextAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(secretTextFactory);
        return true;
    }();
    (void)installed;
}

} // namespace sshclock
