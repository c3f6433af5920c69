import QtQuick
import QtQuick.Controls
import Sshclock.Common

// Draws the current notice of the Notices model along the bottom of the window: green for a
// successful sync, red for a failure, the usual dark bar for everything else.
Rectangle {
    id: bar

    readonly property string text: Notices.text
    readonly property int kind: Notices.kind

    visible: Notices.showing
    implicitHeight: label.implicitHeight + 28
    color: kind === Notices.Success ? AppColors.success
                                     : kind === Notices.Failure ? AppColors.failure : AppColors.notice

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Label {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        verticalAlignment: Text.AlignVCenter
        text: bar.text
        color: "white"
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
