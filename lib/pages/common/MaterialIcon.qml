import QtQuick
import QtQuick.Controls

// One Material Icons glyph, named by its ligature ("settings", "sync"). Decorative: the control
// that holds it carries the accessible name.
Label {
    textFormat: Text.PlainText
    font.family: "Sshclock Icons" // the bundled Material Icons font
    font.pixelSize: 24
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
