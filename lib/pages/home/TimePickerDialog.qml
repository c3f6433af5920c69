import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Sshclock.Common

// Hour and minute on two Tumblers. `finished` fires once per opening.
Dialog {
    id: dlg
    objectName: "timePicker"

    title: "选择时间"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent

    property bool _accepted: false

    signal finished(bool accepted, int hour, int minute)

    function openAt(hour, minute) {
        hours.currentIndex = hour
        minutes.currentIndex = minute
        open()
    }

    onAboutToShow: _accepted = false
    // A Tumbler whose index was set while closed shows another row until it is repositioned.
    onOpened: {
        hours.positionViewAtIndex(hours.currentIndex, Tumbler.Center)
        minutes.positionViewAtIndex(minutes.currentIndex, Tumbler.Center)
        hours.forceActiveFocus(Qt.TabFocusReason)
    }

    // The keyboard: Up and Down turn the focused wheel (round), Tab moves to the other one,
    // Enter confirms. The focused wheel wears the focus ring.
    component KeyTumbler: Tumbler {
        id: wheel
        // Enter on the wheel.
        signal confirmed()
        activeFocusOnTab: true
        Keys.onUpPressed: currentIndex = (currentIndex + count - 1) % count
        Keys.onDownPressed: currentIndex = (currentIndex + 1) % count
        Keys.onReturnPressed: confirmed()
        Keys.onEnterPressed: confirmed()
        Rectangle {
            objectName: "focusRing"
            visible: wheel.activeFocus
            anchors.fill: parent
            radius: 4
            color: "transparent"
            border.width: 2
            border.color: AppColors.focusRing
        }
    }
    onAccepted: _accepted = true
    onClosed: finished(_accepted, hours.currentIndex, minutes.currentIndex)

    contentItem: RowLayout {
        spacing: 8

        KeyTumbler {
            id: hours
            onConfirmed: dlg.accept()
            objectName: "hours"
            model: 24
            visibleItemCount: 5
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: "小时"
            delegate: Label {
                textFormat: Text.PlainText
                required property int modelData
                required property int index
                text: String(modelData).padStart(2, "0")
                font.pixelSize: 20
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                opacity: 1.0 - Math.abs(Tumbler.displacement) / (hours.visibleItemCount / 2)
            }
        }
        Label {
            textFormat: Text.PlainText
            text: ":"
            font.pixelSize: 20
            Accessible.ignored: true
        }
        KeyTumbler {
            id: minutes
            onConfirmed: dlg.accept()
            objectName: "minutes"
            model: 60
            visibleItemCount: 5
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: "分钟"
            delegate: Label {
                textFormat: Text.PlainText
                required property int modelData
                required property int index
                text: String(modelData).padStart(2, "0")
                font.pixelSize: 20
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                opacity: 1.0 - Math.abs(Tumbler.displacement) / (minutes.visibleItemCount / 2)
            }
        }
    }

    footer: DialogButtonBox {
        AppButton {
            objectName: "timePickerCancel"
            // The toolkit's own words, from qtbase_zh_CN.qm in the fixed zh_CN locale.
            text: qsTranslate("QPlatformTheme", "Cancel")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        AppButton {
            objectName: "timePickerOk"
            text: qsTranslate("QPlatformTheme", "OK")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
