import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Sshclock.Common

// The home screen: an app bar with the settings button, and the time-sync panel as its body.
Page {
    id: page
    objectName: "homePage"
    title: "时间同步工具"

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Label {
                textFormat: Text.PlainText
                text: page.title
                font.pixelSize: 20
                leftPadding: 16
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
            }
            IconToolButton {
                objectName: "historyButton"
                text: "操作记录"
                iconName: "history"
                onClicked: Router.navigate("/history")
            }
            IconToolButton {
                objectName: "settingsButton"
                text: "设置"
                iconName: "settings"
                onClicked: Router.navigate("/ssh")
            }
        }
    }

    DateTimesPanel {
        objectName: "dateTimesPanel"
        anchors.fill: parent
        // Smaller margins in the smallest windows keep both sync buttons in view.
        anchors.margins: page.height < 340 ? 8 : 16
    }
}
