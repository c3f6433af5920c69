/*
 * Gives assistive technology its own view of text inputs that carry the marker property. The
 * factory at the end checks each object Qt asks about and returns null for an unmarked one, which
 * leaves it to the other factories. For a marked input, one object answers the general, text and
 * action queries. Its value and text answers read the item's properties afresh on each call, so
 * there is no cached copy to keep in step.
 */
#include "secret_text_accessible.h"

#include <QAccessible>
#include <QQuickItem>

#include "item_accessible.h"

namespace sshclock {

namespace {

// Declared `readonly property bool secretText: true` on the password input; its name is in
// `secretName`.
constexpr const char* kMarker = "secretText";
constexpr const char* kNameProperty = "secretName";

class SecretTextAccessible : public QuickItemAccessible,
                             public QAccessibleTextInterface,
                             public QAccessibleActionInterface {
public:
    using QuickItemAccessible::QuickItemAccessible;

    // The result is a void pointer, and the two interface bases lie at different addresses inside
    // the object. The static_cast picks the matching one; returning plain `this` would make the
    // caller use the wrong vtable.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return QuickItemAccessible::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (!item())
            return {};
        switch (t) {
        case QAccessible::Name:
            // Not `Accessible.name`: Qt empties that for a field in password mode.
            return item()->property(kNameProperty).toString();
        case QAccessible::Description:
            return attachedText("description");
        case QAccessible::Value:
            return shownText();
        default:
            return {};
        }
    }
    // Assistive technology may not write the field: an input it cannot read is no input for it.
    void setText(QAccessible::Text, const QString&) override {}

    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override {
        QAccessible::State s = itemState();
        if (!item())
            return s;
        s.editable = !item()->property("readOnly").toBool();
        s.readOnly = !s.editable;
        // Follows the live echo mode, so the flag drops while the field shows its text plainly.
        s.passwordEdit = hidesText();
        return s;
    }

    // Text interface, over what the field shows.
    void selection(int, int* start, int* end) const override {
        *start = item() ? item()->property("selectionStart").toInt() : 0;
        *end = item() ? item()->property("selectionEnd").toInt() : 0;
    }
    // A text input has at most one selection: ends 2 and 5 count as one, while equal ends such as
    // 3 and 3 are just a cursor.
    int selectionCount() const override {
        int start = 0, end = 0;
        selection(0, &start, &end);
        return start == end ? 0 : 1;
    }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override {
        return item() ? item()->property("cursorPosition").toInt() : 0;
    }
    void setCursorPosition(int position) override {
        if (item())
            item()->setProperty("cursorPosition", position);
    }
    // `end` is exclusive: text(2, 5) becomes mid(2, 3), the shown characters 2, 3 and 4.
    QString text(int start, int end) const override { return shownText().mid(start, end - start); }
    int characterCount() const override { return int(shownText().size()); }
    QRect characterRect(int) const override { return {}; }
    // -1 means no character at that point, in line with the empty rectangle above: no geometry is
    // given.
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
        if (item() && name == QAccessibleActionInterface::setFocusAction())
            item()->forceActiveFocus();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Mode 0 is TextInput.Normal; every other echo mode counts as hiding.
    bool hidesText() const { return item() && item()->property("echoMode").toInt() != 0; }
    QString shownText() const {
        return item() ? item()->property("displayText").toString() : QString();
    }
};

// The class is matched by name because QQuickTextInput is private to Qt, and QML types built on it
// match too. An undeclared marker reads as an invalid QVariant, thus false.
QAccessibleInterface* secretTextFactory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !item->inherits("QQuickTextInput") || !item->property(kMarker).toBool())
        return nullptr;
    return new SecretTextAccessible(item);
}

} // namespace

void installSecretTextAccessibility() {
    // The initialiser of a local static runs on the first call only.
    static const bool installed = [] {
        QAccessible::installFactory(secretTextFactory);
        return true;
    }();
    (void)installed;
}

} // namespace sshclock
