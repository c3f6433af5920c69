import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    width: 500
    height: 500
    visible: true
    Material.theme: Material.System
    header: ToolBar {
        Label { text: "Bare window"; textFormat: Text.PlainText; anchors.centerIn: parent }
    }
    Label { anchors.centerIn: parent; text: "12:00:00"; textFormat: Text.PlainText; font.pixelSize: 28 }
}
