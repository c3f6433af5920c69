import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Sshclock.Common

// A month view with month navigation, limited to firstKey .. lastKey (yyyymmdd, both pickable;
// the panel passes DateTimes' range).
// Days come from the delegate's own year/month/day: MonthGrid's clicked(date) is a UTC
// midnight and lands a day early west of UTC. `finished` fires once per opening.
Dialog {
    id: dlg
    objectName: "datePicker"

    title: "选择日期"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    padding: 8

    // The picked day, month 1..12.
    // The range, set by the panel from DateTimes::kFirstDate and kLastDate.
    required property int firstKey
    required property int lastKey

    property int pickedYear: Math.floor(firstKey / 10000)
    property int pickedMonth: 1
    property int pickedDay: 1
    // The month shown, as MonthGrid counts it (month 0..11).
    property int viewYear: Math.floor(firstKey / 10000)
    property int viewMonth: 0

    readonly property int firstMonthIndex: monthIndex(firstKey)
    readonly property int lastMonthIndex: monthIndex(lastKey)
    readonly property int viewMonthIndex: viewYear * 12 + viewMonth

    property bool _accepted: false

    signal finished(bool accepted, int year, int month, int day)

    // A yyyymmdd key's month as viewYear * 12 + viewMonth counts it.
    function monthIndex(key) {
        return Math.floor(key / 10000) * 12 + Math.floor(key / 100) % 100 - 1
    }
    function dayKey(year, month1, day) {
        return year * 10000 + month1 * 100 + day
    }
    function openAt(year, month1, day) {
        pickedYear = year
        pickedMonth = month1
        pickedDay = day
        viewYear = year
        viewMonth = month1 - 1
        open()
    }
    function showMonth(delta) {
        const index = Math.max(firstMonthIndex, Math.min(lastMonthIndex, viewMonthIndex + delta))
        viewYear = Math.floor(index / 12)
        viewMonth = index % 12
    }
    function pick(year, month1, day) {
        const key = dayKey(year, month1, day)
        if (key < firstKey || key > lastKey)
            return
        pickedYear = year
        pickedMonth = month1
        pickedDay = day
    }

    // The keyboard: the picked day moves by days (arrows), by months (PageUp / PageDown) and by
    // years (Shift+PageUp / Shift+PageDown, or the year buttons); the month shown follows it.
    // Nothing moves outside the range: a move that would leave it stops at its end.
    function clampedKey(key) {
        return Math.max(firstKey, Math.min(lastKey, key))
    }
    function pickKey(key) {
        key = clampedKey(key)
        pickedYear = Math.floor(key / 10000)
        pickedMonth = Math.floor(key / 100) % 100
        pickedDay = key % 100
        viewYear = pickedYear
        viewMonth = pickedMonth - 1
    }
    function moveDays(delta) {
        // Local noon: no daylight-saving edge moves the date.
        const d = new Date(pickedYear, pickedMonth - 1, pickedDay + delta, 12)
        pickKey(dayKey(d.getFullYear(), d.getMonth() + 1, d.getDate()))
    }
    function moveMonths(delta) {
        const index = pickedYear * 12 + pickedMonth - 1 + delta
        const year = Math.floor(index / 12), month0 = index % 12
        const lastDay = new Date(year, month0 + 1, 0, 12).getDate()
        pickKey(dayKey(year, month0 + 1, Math.min(pickedDay, lastDay)))
    }

    onAboutToShow: _accepted = false
    onOpened: grid.forceActiveFocus()
    onAccepted: _accepted = true
    onClosed: finished(_accepted, pickedYear, pickedMonth, pickedDay)

    contentItem: ColumnLayout {
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            IconToolButton {
                objectName: "previousYear"
                text: "上一年"
                iconName: "first_page"
                enabled: dlg.viewMonthIndex > dlg.firstMonthIndex
                onClicked: dlg.showMonth(-12)
            }
            IconToolButton {
                objectName: "previousMonth"
                text: "上个月"
                iconName: "chevron_left"
                enabled: dlg.viewMonthIndex > dlg.firstMonthIndex
                onClicked: dlg.showMonth(-1)
            }
            Label {
                textFormat: Text.PlainText
                objectName: "monthTitle"
                text: dlg.viewYear + "年" + (dlg.viewMonth + 1) + "月"
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            IconToolButton {
                objectName: "nextMonth"
                text: "下个月"
                iconName: "chevron_right"
                enabled: dlg.viewMonthIndex < dlg.lastMonthIndex
                onClicked: dlg.showMonth(1)
            }
            IconToolButton {
                objectName: "nextYear"
                text: "下一年"
                iconName: "last_page"
                enabled: dlg.viewMonthIndex < dlg.lastMonthIndex
                onClicked: dlg.showMonth(12)
            }
        }

        DayOfWeekRow {
            locale: grid.locale
            Layout.fillWidth: true
        }

        MonthGrid {
            id: grid
            objectName: "monthGrid"
            year: dlg.viewYear
            month: dlg.viewMonth
            locale: Qt.locale("zh_CN")
            Layout.preferredWidth: 7 * 40
            Layout.preferredHeight: 6 * 36
            Layout.alignment: Qt.AlignHCenter
            activeFocusOnTab: true
            Accessible.name: "日期"
            Keys.onPressed: event => {
                const shift = event.modifiers & Qt.ShiftModifier
                switch (event.key) {
                case Qt.Key_Left: dlg.moveDays(-1); break
                case Qt.Key_Right: dlg.moveDays(1); break
                case Qt.Key_Up: dlg.moveDays(-7); break
                case Qt.Key_Down: dlg.moveDays(7); break
                case Qt.Key_PageUp: dlg.moveMonths(shift ? -12 : -1); break
                case Qt.Key_PageDown: dlg.moveMonths(shift ? 12 : 1); break
                case Qt.Key_Return:
                case Qt.Key_Enter: dlg.accept(); break
                default: return
                }
                event.accepted = true
            }

            delegate: Item {
                id: cell

                required property int year
                required property int month
                required property int day
                required property bool today

                readonly property bool inMonth: month === grid.month
                readonly property int key: dlg.dayKey(year, month + 1, day)
                readonly property bool pickable: inMonth && key >= dlg.firstKey
                                                 && key <= dlg.lastKey
                readonly property bool picked: year === dlg.pickedYear
                                               && month + 1 === dlg.pickedMonth
                                               && day === dlg.pickedDay

                implicitWidth: 40
                implicitHeight: 36
                // Other months' days are hidden with opacity: the grid skips invisible cells.
                opacity: inMonth ? (pickable ? 1 : 0.35) : 0

                Rectangle {
                    anchors.centerIn: parent
                    width: 32
                    height: 32
                    radius: 16
                    color: cell.picked && cell.inMonth ? dlg.Material.accentColor : "transparent"
                    // The picked day carries the keyboard focus's ring while the grid has it.
                    border.width: cell.picked && cell.inMonth && grid.activeFocus ? 3
                                  : cell.today && !cell.picked ? 1 : 0
                    border.color: cell.picked ? AppColors.focusRing : dlg.Material.accentColor
                }
                Label {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: cell.day
                    color: cell.picked && cell.inMonth ? "white" : dlg.Material.foreground
                }
                MouseArea {
                    objectName: "day-" + cell.key
                    anchors.fill: parent
                    enabled: cell.pickable
                    onClicked: dlg.pick(cell.year, cell.month + 1, cell.day)
                }
            }
        }
    }

    footer: DialogButtonBox {
        AppButton {
            objectName: "datePickerCancel"
            // The toolkit's own words, from qtbase_zh_CN.qm in the fixed zh_CN locale.
            text: qsTranslate("QPlatformTheme", "Cancel")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        AppButton {
            objectName: "datePickerOk"
            text: qsTranslate("QPlatformTheme", "OK")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
