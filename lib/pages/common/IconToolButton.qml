import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Sshclock.Common

// A tool button that shows only a Material Icons glyph. `text` names it for people (screen
// readers, the tool tip); the glyph itself stays out of the accessibility tree.
ToolButton {
    id: control

    property string iconName: ""

    display: AbstractButton.IconOnly
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
    // Served by the stand-in of item_accessible.h, which exposes the disabled state.
    readonly property bool pressableWhenEnabled: true

    contentItem: MaterialIcon {
        text: control.iconName
        color: control.enabled ? control.Material.foreground : control.Material.hintTextColor
    }

    ToolTip.visible: hovered && text !== ""
    ToolTip.text: text
    ToolTip.delay: 600

    // The keyboard focus, clearly: a ring around the button (Material's own is a faint tint).
    Rectangle {
        objectName: "focusRing"
        visible: control.visualFocus
        // Around the background, which lies inside the insets.
        anchors.fill: parent
        anchors.leftMargin: control.leftInset - 2
        anchors.rightMargin: control.rightInset - 2
        anchors.topMargin: control.topInset - 2
        anchors.bottomMargin: control.bottomInset - 2
        radius: 6
        color: "transparent"
        border.width: 2
        border.color: AppColors.focusRing
        z: 10
    }
}
