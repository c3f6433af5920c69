import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sshclock.Common

// Stands in for the settings screen in builds without it.
Page {
    title: "SSH 连接配置"
    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            IconToolButton {
                text: "返回"
                iconName: "arrow_back"
                onClicked: Router.navigate("/")
            }
            Label {
                text: "SSH 连接配置"
                font.pixelSize: 20
                Layout.fillWidth: true
            }
        }
    }
}
