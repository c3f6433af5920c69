import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A tool button that shows only a Material Icons glyph. `text` names it for people (screen
// readers, the tool tip); the glyph itself stays out of the accessibility tree.
ToolButton {
    id: control

    property string iconName: ""

    display: AbstractButton.IconOnly
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    // Served by the stand-in of item_accessible.h, which exposes the disabled state.
    readonly property bool pressableWhenEnabled: true

    contentItem: MaterialIcon {
        text: control.iconName
        color: control.enabled ? control.Material.foreground : control.Material.hintTextColor
    }

    ToolTip.visible: hovered && text !== ""
    ToolTip.text: text
    ToolTip.delay: 600
}
