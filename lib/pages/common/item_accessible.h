#pragma once

// Stand-in accessible interfaces for Qt Quick items, where Qt 6.4's own object tells assistive
// technology something wrong. Each stand-in serves only the items that ask for it by declaring
// a marker property in QML; every other item keeps Qt's own object.

#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>

namespace sshclock {

// What every stand-in shares: the item's window, its place in the tree (the nearest ancestor
// that lists it), its on-screen rectangle, no children (their contents are decoration), and
// the texts set in QML through `Accessible.name` and `Accessible.description`.
class QuickItemAccessible : public QAccessibleObject {
public:
    explicit QuickItemAccessible(QQuickItem* item);

    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QRect rect() const override;

protected:
    QQuickItem* item() const { return _item; }
    // `Accessible.<name>` as QML set it; empty when unset.
    QString attachedText(const char* name) const;
    // The QML `Accessible` attached object of the item, if it has one.
    QObject* attached() const;
    // The states every item has: focus, visibility, and disabled when the item is.
    QAccessible::State itemState() const;

private:
    QPointer<QQuickItem> _item;
};

// Buttons that declare `readonly property bool pressableWhenEnabled: true` (AppButton,
// IconToolButton): Qt 6.4 reports a disabled Quick button as enabled over AT-SPI. The stand-in
// exposes the disabled state, and its press action (emitting `Accessible.pressAction`) does
// nothing while the button is disabled. Installed once; later calls do nothing.
void installButtonAccessibility();

} // namespace sshclock
