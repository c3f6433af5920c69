import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Sshclock.Common
import Sshclock.Home

// "操作记录": every set the app made, newest first. Draws SyncHistoryView only.
Page {
    id: page
    objectName: "historyPage"
    title: "操作记录"

    SyncHistoryView {
        id: history
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            spacing: 0
            Label {
                text: page.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
            }
            IconToolButton {
                objectName: "backButton"
                iconName: "arrow_back"
                text: "返回"
                onClicked: Router.navigate("/")
            }
        }
    }

    Label {
        objectName: "historyEmpty"
        anchors.centerIn: parent
        visible: history.entries.length === 0
        text: "尚无操作记录"
        textFormat: Text.PlainText
        color: AppColors.secondaryText
    }

    ListView {
        id: list
        objectName: "historyList"
        anchors.fill: parent
        anchors.margins: 12
        clip: true
        spacing: 8
        model: history.entries
        Accessible.role: Accessible.List
        Accessible.name: page.title
        ScrollBar.vertical: ScrollBar {}

        delegate: ColumnLayout {
            required property var modelData
            width: ListView.view.width
            spacing: 2
            Label {
                objectName: "historyTitle"
                text: modelData.title
                textFormat: Text.PlainText
                font.bold: true
                font.pixelSize: 13
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                objectName: "historyDetail"
                text: modelData.detail
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: modelData.failed ? AppColors.failure : AppColors.secondaryText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
}
