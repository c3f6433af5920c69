import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Sshclock.Common

ApplicationWindow {
    id: window

    title: "服务器时间同步"
    x: 100
    y: 100
    width: 500
    height: 500
    minimumWidth: 400
    minimumHeight: 300
    maximumWidth: 500
    maximumHeight: 500
    visible: true

    Material.theme: Material.System
    font.family: "WenQuanYi Micro Hei"

    // Always exactly one screen: every navigation replaces the whole stack, which destroys
    // the screen that is left (and its C++ state) before the new one is made.
    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
    }

    NoticeBar {
        objectName: "noticeBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 10
    }

    Connections {
        target: Router
        function onReplaceRequested(url, path) {
            stack.replace(null, url, {}, StackView.Immediate)
        }
    }

    // The platform's default route: an empty path is "/".
    Component.onCompleted: Router.navigate("")
}
