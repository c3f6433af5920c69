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

    ConfirmDialog {
        objectName: "syncConfirmDialog"
        parent: Overlay.overlay
        title: "确认同步"
        confirmText: "继续同步"
        question: dateTimesState.confirmQuestion
        onAnswered: confirmed => dateTimesState.answerConfirmation(confirmed)
    }

    // The screen fits its window (400 × 300 up to 500 × 500) without scrolling, both sync
    // buttons in view: the cards get compact as the height shrinks, and at the smallest sizes
    // each card folds into one line.
    readonly property bool compact: height < 460
    readonly property bool tight: height < 360
    readonly property int cardPadding: tight ? 6 : compact ? 10 : 16
    readonly property int buttonHeight: tight ? 36 : compact ? 40 : 48
    readonly property bool anySyncRunning: dateTimesState._isSyncing || dateTimesState._isSettingNow
                                           || dateTimesState._isUndoing

    // A sync button; while its sync runs, how long it has taken and 取消 beside it (in the
    // same row: the screen keeps its height).
    component SyncRow: RowLayout {
        id: row
        property string buttonName
        property string iconName
        property string text
        property bool running
        signal pressed()

        spacing: 4
        Layout.fillWidth: true

        AppButton {
            objectName: row.buttonName
            Layout.fillWidth: true
            highlighted: true
            iconName: row.iconName
            busy: row.running
            enabled: !panel.anySyncRunning
            topInset: panel.compact ? 0 : 6
            bottomInset: panel.compact ? 0 : 6
            implicitHeight: panel.buttonHeight
            text: row.running ? "同步中..." : row.text
            onClicked: row.pressed()
        }
        Label {
            textFormat: Text.PlainText
            objectName: row.buttonName + "Elapsed"
            visible: row.running && dateTimesState._syncElapsed >= 1
            text: dateTimesState._syncElapsed + " 秒"
            font.pixelSize: 12
            color: AppColors.secondaryText
        }
        AppButton {
            objectName: row.buttonName + "Cancel"
            visible: row.running
            text: "取消"
            implicitHeight: panel.buttonHeight
            topInset: panel.compact ? 0 : 6
            bottomInset: panel.compact ? 0 : 6
            onClicked: dateTimesState._cancelSync()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: panel.tight ? 4 : panel.compact ? 8 : 12

        Pane {
            objectName: "clockCard"
            Layout.fillWidth: true
            Material.elevation: 2
            padding: panel.cardPadding

            GridLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                columns: panel.compact ? 2 : 1
                columnSpacing: 12
                rowSpacing: 8
                Label {
                    textFormat: Text.PlainText
                    text: "当前时间"
                    font.bold: true
                }
                Label {
                    objectName: "clockText"
                    textFormat: Text.PlainText
                    text: dateTimesState._currentTime
                    font.pixelSize: panel.tight ? 17 : panel.compact ? 20 : 24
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
            padding: panel.cardPadding

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: panel.tight ? 0 : 8
                Label {
                    textFormat: Text.PlainText
                    text: "选择同步时间"
                    font.bold: true
                    visible: !panel.tight
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        textFormat: Text.PlainText
                        // The caption moves into the row when the card folds into one line.
                        text: "选择同步时间"
                        font.bold: true
                        visible: panel.tight
                    }
                    Label {
                        objectName: "selectionText"
                        textFormat: Text.PlainText
                        text: dateTimesState._selectedDateTime
                        font.pixelSize: panel.tight ? 14 : 16
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.description: "选择同步时间"
                    }
                    AppButton {
                        objectName: "pickButton"
                        text: "选择时间"
                        iconName: "access_time"
                        topInset: panel.compact ? 0 : 6
                        bottomInset: panel.compact ? 0 : 6
                        implicitHeight: panel.compact ? panel.buttonHeight - 4 : 48
                        onClicked: dateTimesState._selectDateTime()
                    }
                }
            }
        }

        // Two or more saved servers: one row each in place of the server card. The check box
        // is named "USER@HOST:PORT"; beside it that server's clock, under it the offset and,
        // during and after a sync, the row's own progress and result.
        ListView {
            id: serverRows
            objectName: "serverRows"
            visible: dateTimesState._multiServer
            model: dateTimesState.servers
            clip: true
            spacing: panel.tight ? 2 : 6
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 48
            Accessible.role: Accessible.List
            Accessible.name: "服务器"
            ScrollBar.vertical: ScrollBar {}

            delegate: ColumnLayout {
                id: row
                required property int index
                required property string label
                required property bool checked
                required property string timeText
                required property string offsetText
                required property string status
                required property bool failed
                required property bool busy
                required property string explanation
                width: ListView.view.width
                spacing: 0

                RowLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    CheckBox {
                        objectName: "serverCheck" + row.index
                        text: row.label
                        checked: row.checked
                        enabled: !panel.anySyncRunning
                        onToggled: {
                            dateTimesState.servers.setChecked(row.index, checked)
                            checked = Qt.binding(() => row.checked)
                        }
                        padding: 0
                        implicitHeight: panel.tight ? 24 : 30
                        font.pixelSize: 13
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: text
                        Accessible.checkable: true
                        Accessible.checked: checked
                        Accessible.onToggleAction: if (enabled) dateTimesState.servers.setChecked(row.index, !checked)
                        Accessible.onPressAction: if (enabled) dateTimesState.servers.setChecked(row.index, !checked)
                    }
                    Label {
                        objectName: "serverTime" + row.index
                        text: row.timeText
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        horizontalAlignment: Text.AlignRight
                        Layout.fillWidth: true
                        Accessible.description: "服务器时间"
                    }
                    BusyIndicator {
                        visible: row.busy
                        running: visible
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                        padding: 0
                        Accessible.ignored: true
                    }
                }
                Label {
                    objectName: "serverOffset" + row.index
                    visible: text !== "" && !panel.tight
                    text: row.offsetText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    opacity: 0.8
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Layout.leftMargin: 28
                }
                Label {
                    objectName: "serverStatus" + row.index
                    visible: text !== ""
                    text: row.status
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: row.failed ? "#c62828" : Material.foreground
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Layout.leftMargin: 28
                    Accessible.role: Accessible.StaticText
                    Accessible.name: row.label + " " + text
                                     + (row.explanation !== "" ? " " + row.explanation : "")
                }
                Label {
                    objectName: "serverExplanation" + row.index
                    visible: text !== "" && !panel.tight
                    text: row.explanation
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: AppColors.secondaryText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Layout.leftMargin: 28
                    Accessible.ignored: true
                }
            }
        }

        Pane {
            id: serverCard
            objectName: "serverClockCard"
            visible: !dateTimesState._multiServer
            Layout.fillWidth: true
            Material.elevation: 2
            padding: panel.cardPadding
            // Folded into one line, the card makes room for the explanation's line in its
            // own padding, so that both sync buttons stay in view.
            topPadding: panel.tight && explaining ? 2 : panel.cardPadding
            bottomPadding: panel.tight && explaining ? 2 : panel.cardPadding
            Accessible.role: Accessible.Grouping
            Accessible.name: "服务器时间"

            readonly property string readState: dateTimesState._serverState
            readonly property bool ready: readState === "ready"
            readonly property bool explaining: dateTimesState.explanation !== ""
            readonly property bool refreshing: ready && dateTimesState._isReadingServer

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: panel.compact ? 2 : 6

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        textFormat: Text.PlainText
                        text: "服务器时间"
                        font.bold: true
                    }
                    Label {
                        // The server's time; folded into one line, the offset instead; before
                        // a reading, what the card is doing or why it has none.
                        objectName: "serverLineText"
                        readonly property bool showsTime: serverCard.ready && !panel.tight
                        textFormat: Text.PlainText
                        text: !serverCard.ready
                              ? (dateTimesState._isReadingServer ? "读取中..." : dateTimesState._serverMessage)
                              : panel.tight ? dateTimesState._serverOffsetText : dateTimesState._serverTime
                        color: serverCard.readState === "failed" ? AppColors.errorText : Material.foreground
                        // An older reading being refreshed is not shown as current.
                        opacity: serverCard.refreshing ? 0.55 : 1
                        font.pixelSize: showsTime ? (panel.compact ? 16 : 18) : 13
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.description: "服务器时间"
                    }
                    BusyIndicator {
                        visible: dateTimesState._isReadingServer
                        running: visible
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                        padding: 0
                        Accessible.ignored: true
                    }
                    Label {
                        textFormat: Text.PlainText
                        // How long the read has waited: "刷新中 3 秒" over an older reading.
                        objectName: "serverReadElapsed"
                        visible: dateTimesState._readElapsed >= 1
                        text: (serverCard.refreshing ? "刷新中 " : "已等待 ")
                              + dateTimesState._readElapsed + " 秒"
                        font.pixelSize: 12
                        color: AppColors.secondaryText
                    }
                    AppButton {
                        objectName: "serverCancelButton"
                        visible: dateTimesState._isReadingServer
                        text: "取消"
                        flat: true
                        implicitHeight: panel.tight ? 30 : 36
                        topInset: 0
                        bottomInset: 0
                        leftPadding: 8
                        rightPadding: 8
                        onClicked: dateTimesState._cancelRead()
                    }
                    IconToolButton {
                        objectName: "serverReadButton"
                        text: "读取服务器时间"
                        iconName: "refresh"
                        enabled: !dateTimesState._isReadingServer
                        implicitHeight: panel.tight ? 30 : 36
                        implicitWidth: implicitHeight
                        padding: 4
                        onClicked: dateTimesState._readServerClock()
                    }
                }
                Label {
                    objectName: "serverOffsetText"
                    visible: !panel.tight && serverCard.ready
                    textFormat: Text.PlainText
                    text: dateTimesState._serverOffsetText
                    opacity: serverCard.refreshing ? 0.55 : 1
                    font.pixelSize: 14
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "serverDetailText"
                    // Gives its room to an explanation (below), which matters more.
                    visible: !panel.tight && serverCard.ready && !serverCard.explaining
                    textFormat: Text.PlainText
                    text: dateTimesState._serverDetailText
                    font.pixelSize: 12
                    opacity: 0.8
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    // The server's own time service may set the clock again after a sync.
                    objectName: "serverNtpWarning"
                    visible: text !== ""
                    textFormat: Text.PlainText
                    text: dateTimesState._serverNtpWarning
                    font.pixelSize: 12
                    color: AppColors.warning
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "serverZoneHint"
                    visible: !panel.tight && text !== "" && !serverCard.explaining
                    textFormat: Text.PlainText
                    text: dateTimesState._serverZoneHint
                    font.pixelSize: 12
                    color: AppColors.warning
                    // Two lines where there is room for them.
                    wrapMode: panel.height >= 380 ? Text.Wrap : Text.NoWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    // The last failure explained (and a key a sync recorded), kept in view
                    // until the next action; the whole text is its accessible name even where
                    // the card has room for part of it only.
                    objectName: "syncExplanation"
                    visible: text !== ""
                    textFormat: Text.PlainText
                    text: dateTimesState.explanation
                    font.pixelSize: 12
                    color: AppColors.secondaryText
                    wrapMode: Text.Wrap
                    maximumLineCount: panel.tight ? 1 : 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            // Its row is short: the column's spacing above it is mostly given back.
            Layout.topMargin: panel.tight ? 0 : -(parent.spacing / 2)

        CheckBox {
            // Kept across runs (QSettings); both syncs read it when they start.
            objectName: "hardwareClockCheck"
            text: "同时写入硬件时钟"
            checked: dateTimesState._writeHardwareClock
            // The state keeps the value; the box follows it again after a click.
            onToggled: {
                dateTimesState._writeHardwareClock = checked
                checked = Qt.binding(() => dateTimesState._writeHardwareClock)
            }
            Accessible.role: Accessible.CheckBox
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: checked
            Accessible.onToggleAction: if (enabled) dateTimesState._writeHardwareClock = !checked
            Accessible.onPressAction: if (enabled) dateTimesState._writeHardwareClock = !checked
            enabled: !panel.anySyncRunning
            Rectangle {
                objectName: "focusRing"
                visible: parent.visualFocus
                anchors.fill: parent
                anchors.margins: -2
                radius: 4
                color: "transparent"
                border.width: 2
                border.color: AppColors.focusRing
            }
            padding: 0
            topPadding: 0
            bottomPadding: 0
            implicitHeight: panel.tight ? 22 : 28
            font.pixelSize: panel.tight ? 12 : 14
            Layout.fillWidth: true
        }

        // With the rows: every row's clock read again on purpose (a row whose login was
        // refused included).
        IconToolButton {
            objectName: "rowsReadButton"
            visible: dateTimesState._multiServer
            text: "读取服务器时间"
            iconName: "refresh"
            enabled: !dateTimesState._isReadingServer && !panel.anySyncRunning
            implicitHeight: panel.tight ? 26 : 32
            implicitWidth: implicitHeight
            padding: 4
            onClicked: dateTimesState._readServerClock()
        }

        // For a few minutes after a sync that set a clock: each server back by the jump.
        AppButton {
            objectName: "undoButton"
            visible: dateTimesState._canUndo || dateTimesState._isUndoing
            text: dateTimesState._isUndoing ? "撤销中..." : "撤销"
            iconName: "undo"
            busy: dateTimesState._isUndoing
            flat: true
            enabled: dateTimesState._canUndo && !panel.anySyncRunning
            implicitHeight: panel.tight ? 26 : 32
            topInset: 0
            bottomInset: 0
            onClicked: dateTimesState._undo()
        }
        }

        SyncRow {
            buttonName: "syncButton"
            iconName: "sync"
            text: "同步时间到服务器"
            running: dateTimesState._isSyncing
            onPressed: dateTimesState._syncTimeToServer()
        }

        SyncRow {
            buttonName: "syncNowButton"
            iconName: "update"
            text: "同步为本机当前时间"
            running: dateTimesState._isSettingNow
            onPressed: dateTimesState._syncToLocalNow()
        }

        Item {
            visible: !dateTimesState._multiServer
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
            firstKey: dateTimesState.firstDateKey
            lastKey: dateTimesState.lastDateKey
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
