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
    }
    onAccepted: _accepted = true
    onClosed: finished(_accepted, hours.currentIndex, minutes.currentIndex)

    contentItem: RowLayout {
        spacing: 8

        Tumbler {
            id: hours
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
        Tumbler {
            id: minutes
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
