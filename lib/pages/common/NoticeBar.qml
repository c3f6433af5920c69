import QtQuick
import QtQuick.Controls
import Sshclock.Common

// Draws the current notice of the Notices model along the bottom of the window: green for a
// successful sync, red for a failure, the usual dark bar for everything else.
Rectangle {
    id: bar

    readonly property string text: Notices.text
    readonly property string detail: Notices.detail
    readonly property int kind: Notices.kind

    visible: Notices.showing
    implicitHeight: column.implicitHeight + 28
    color: kind === Notices.Success ? AppColors.success
                                     : kind === Notices.Failure ? AppColors.failure : AppColors.notice

    Accessible.role: Accessible.AlertMessage
    Accessible.name: detail === "" ? text : text + "\n" + detail

    // The notice's own text, then its detail (an explanation) on a line of its own.
    Column {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 4

        Label {
            id: label
            objectName: "noticeText"
            width: parent.width
            textFormat: Text.PlainText
            text: bar.text
            color: "white"
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        Label {
            objectName: "noticeDetail"
            visible: bar.detail !== ""
            width: parent.width
            textFormat: Text.PlainText
            text: bar.detail
            color: "white"
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            Accessible.ignored: true
        }
    }
}
