import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A question before a step that cannot be taken back: open while `question` is not empty,
// "取消" the default (it has focus: Enter and Escape cancel), the step's own button beside it.
// Answers through `answered`; closing it any other way is a cancel. Texts are plain text.
Dialog {
    id: dialog

    property string question: ""
    property string confirmText: "确定"
    signal answered(bool confirmed)

    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 32 : 440, 440)

    property bool answering: false
    function answer(confirmed) {
        if (answering)
            return
        answering = true
        answered(confirmed)
        answering = false
        close()
    }
    function sync() {
        if (question !== "" && !visible)
            open()
        else if (question === "" && visible)
            close()
    }
    onQuestionChanged: sync()
    Component.onCompleted: sync()
    onOpened: cancelButton.forceActiveFocus()
    onClosed: if (question !== "") answer(false)

    contentItem: Flickable {
        implicitHeight: Math.min(questionText.implicitHeight, 300)
        contentHeight: questionText.implicitHeight
        clip: true
        Label {
            id: questionText
            objectName: "confirmQuestion"
            width: parent.width
            text: dialog.question
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        AppButton {
            id: cancelButton
            objectName: "cancelButton"
            text: "取消"
            highlighted: true
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: dialog.answer(false)
            Layout.bottomMargin: 8
        }
        AppButton {
            objectName: "confirmButton"
            text: dialog.confirmText
            flat: true
            onClicked: dialog.answer(true)
            Layout.rightMargin: 8
            Layout.bottomMargin: 8
        }
    }
}
