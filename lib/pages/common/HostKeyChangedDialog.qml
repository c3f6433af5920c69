import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "主机密钥已改变": opens while the screen's HostKeyPrompt is open. Both fingerprints, the
// warning, and two buttons: "取消" (the default, with focus: Enter or Escape cancel) and
// "删除旧密钥并重新连接", which hands over to the screen (removeAndReconnect). Every text is a
// label and both buttons can be pressed over AT-SPI.
Dialog {
    id: dialog
    objectName: "hostKeyChangedDialog"

    // The screen's HostKeyPrompt.
    property var prompt: null
    signal removeAndReconnect()

    title: "主机密钥已改变"
    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 32 : 440, 440)
    // Never taller than the window (400 x 300 at the smallest): the body scrolls instead.
    height: Math.min(implicitHeight, parent ? parent.height - 16 : implicitHeight)

    // Assistive technology names the dialog by its title (a Popup takes no Accessible).

    function sync() {
        if (prompt && prompt.open && !visible)
            open()
        else if ((!prompt || !prompt.open) && visible)
            close()
    }
    Connections {
        target: dialog.prompt
        function onChanged() { dialog.sync() }
    }
    Component.onCompleted: sync()
    onOpened: cancelButton.forceActiveFocus()
    // Escape or any other way out counts as the cancel button.
    onClosed: if (prompt && prompt.open) prompt.dismiss()

    contentItem: Flickable {
        id: body
        objectName: "hostKeyDialogBody"
        implicitHeight: Math.min(column.implicitHeight, 320)
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // Shown whenever part of the text is out of view, so that nobody takes the part in
        // view for all of it.
        ScrollBar.vertical: ScrollBar {
            policy: body.contentHeight > body.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        // The keys scroll the body while 取消 keeps the focus.
        function scrollBy(dy) {
            contentY = Math.max(0, Math.min(contentHeight - height, contentY + dy))
        }
        ColumnLayout {
            id: column
            // Clear of the scroll bar, so that no text lies under it.
            width: body.width - (body.ScrollBar.vertical.visible ? body.ScrollBar.vertical.width : 0)
            spacing: 8

            Label {
                objectName: "hostKeyWarning"
                textFormat: Text.PlainText
                text: dialog.prompt ? dialog.prompt.warning : ""
                wrapMode: Text.Wrap
                color: AppColors.errorText
                Layout.fillWidth: true
            }
            Label {
                textFormat: Text.PlainText
                text: "上次记录的密钥:"
                font.bold: true
            }
            Label {
                objectName: "recordedKey"
                textFormat: Text.PlainText
                text: dialog.prompt ? dialog.prompt.recordedKey : ""
                wrapMode: Text.WrapAnywhere
                font.family: "monospace"
                Layout.fillWidth: true
            }
            Label {
                textFormat: Text.PlainText
                text: "服务器现在出示的密钥:"
                font.bold: true
            }
            Label {
                objectName: "presentedKey"
                textFormat: Text.PlainText
                text: dialog.prompt ? dialog.prompt.presentedKey : ""
                wrapMode: Text.WrapAnywhere
                font.family: "monospace"
                Layout.fillWidth: true
            }
        }
    }

    footer: RowLayout {
        spacing: 8
        // Up, Down, PageUp and PageDown reach here from the focused button.
        Keys.onUpPressed: body.scrollBy(-24)
        Keys.onDownPressed: body.scrollBy(24)
        Keys.onPressed: event => {
            if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                body.scrollBy((event.key === Qt.Key_PageUp ? -1 : 1) * (body.height - 24))
                event.accepted = true
            }
        }
        Item { Layout.fillWidth: true }
        AppButton {
            id: cancelButton
            objectName: "cancelButton"
            text: "取消"
            highlighted: true
            onClicked: dialog.close()
            Layout.bottomMargin: 8
        }
        AppButton {
            objectName: "removeAndReconnectButton"
            text: "删除旧密钥并重新连接"
            flat: true
            onClicked: dialog.removeAndReconnect()
            Layout.rightMargin: 8
            Layout.bottomMargin: 8
        }
    }
}
