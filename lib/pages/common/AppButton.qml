import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Sshclock.Common

// A push button with a Material Icons glyph (or a small spinner in its place) and a label.
// Presses over AT-SPI reach `clicked` only while the button is enabled.
Button {
    id: control

    property string iconName: ""
    property bool busy: false
    property color busyColor: "white"

    readonly property color foregroundColor: !control.enabled ? control.Material.hintTextColor
        : control.flat && control.highlighted ? control.Material.accentColor
        : control.highlighted ? control.Material.primaryHighlightedTextColor
        : control.Material.foreground

    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    // Enter and Return press the focused button as Space does.
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
    // Served by the stand-in of item_accessible.h, which exposes the disabled state.
    readonly property bool pressableWhenEnabled: true

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        RowLayout {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 8

            BusyIndicator {
                objectName: "busyIndicator"
                visible: control.busy
                running: control.busy
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                padding: 0
                Material.accent: control.busyColor
                Accessible.ignored: true
            }
            MaterialIcon {
                objectName: "icon"
                visible: !control.busy && control.iconName !== ""
                text: control.iconName
                font.pixelSize: 20
                color: control.foregroundColor
            }
            Label {
                objectName: "label"
                textFormat: Text.PlainText
                text: control.text
                font: control.font
                color: control.foregroundColor
                elide: Text.ElideRight
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }
    }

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
