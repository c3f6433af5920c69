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
    Material.accent: AppColors.accent
    // No font here: the application font set in app.cpp (configure) is the one setup.

    // Always exactly one screen: replace(null, ...) takes every item off the stack and pushes
    // the new screen. The new one is made first; the one that is left is destroyed (with its
    // C++ state) after it, once deferred deletes run.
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
