import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Sshclock.Common
import Sshclock.Home

// Draws the DateTimes state: the clock card, the selection card with the pick button, and the
// sync button. The pickers are modal dialogs that answer the state's requests.
Item {
    id: panel

    readonly property DateTimes dateTimes: dateTimesState

    DateTimes {
        id: dateTimesState
    }

    HostKeyChangedDialog {
        objectName: "hostKeyChangedDialog"
        parent: Overlay.overlay
        prompt: dateTimesState.hostKeyPrompt
        onRemoveAndReconnect: dateTimesState._forgetHostKeyAndRetry()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        Pane {
            objectName: "clockCard"
            Layout.fillWidth: true
            Material.elevation: 2
            padding: 16

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 8
                Label {
                    text: "当前时间"
                    font.bold: true
                }
                Label {
                    objectName: "clockText"
                    text: dateTimesState._currentTime
                    font.pixelSize: 24
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Accessible.description: "当前时间"
                }
            }
        }

        Pane {
            objectName: "selectionCard"
            Layout.fillWidth: true
            Material.elevation: 2
            padding: 16

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 8
                Label {
                    text: "选择同步时间"
                    font.bold: true
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        objectName: "selectionText"
                        text: dateTimesState._selectedDateTime
                        font.pixelSize: 16
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.description: "选择同步时间"
                    }
                    AppButton {
                        objectName: "pickButton"
                        text: "选择时间"
                        iconName: "access_time"
                        onClicked: dateTimesState._selectDateTime()
                    }
                }
            }
        }

        AppButton {
            objectName: "syncButton"
            Layout.fillWidth: true
            highlighted: true
            iconName: "sync"
            busy: dateTimesState._isSyncing
            enabled: !dateTimesState._isSyncing
            text: dateTimesState._isSyncing ? "同步中..." : "同步时间到服务器"
            onClicked: dateTimesState._syncTimeToServer()
        }

        // The last sync's failure explained (and a key it recorded), until the next sync.
        Label {
            objectName: "syncExplanation"
            visible: text !== ""
            text: dateTimesState.explanation
            wrapMode: Text.Wrap
            color: Material.secondaryTextColor
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            Layout.fillHeight: true
        }
    }

    // The pickers are made on first use: building a month grid and two tumblers costs the
    // first frame several milliseconds, and most starts never open them.
    property var datePicker: null
    property var timePicker: null

    Component {
        id: datePickerComponent
        DatePickerDialog {
            onFinished: (accepted, year, month, day) =>
                        dateTimesState.answerDatePicker(accepted, year, month, day)
        }
    }

    Component {
        id: timePickerComponent
        TimePickerDialog {
            onFinished: (accepted, hour, minute) =>
                        dateTimesState.answerTimePicker(accepted, hour, minute)
        }
    }

    Connections {
        target: dateTimesState
        function onDatePickerRequested(year, month, day, first, last) {
            if (!datePicker)
                datePicker = datePickerComponent.createObject(panel)
            datePicker.openAt(year, month, day)
        }
        function onTimePickerRequested(hour, minute) {
            if (!timePicker)
                timePicker = timePickerComponent.createObject(panel)
            timePicker.openAt(hour, minute)
        }
    }
}
