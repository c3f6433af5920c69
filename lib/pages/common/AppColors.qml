pragma Singleton
import QtQuick

// The app's own colours, the one place they are written down (everything else comes from the
// Material theme). Tests compare against these values.
QtObject {
    // Notices: a successful sync, a failed sync or save, everything else.
    readonly property color success: "#2e7d32"
    readonly property color failure: "#c62828"
    readonly property color notice: "#323232"
    // The settings screen: connected (icon, banner, save and test accents) and the test accent
    // before a connection.
    readonly property color connected: "#43a047"
    readonly property color connectedText: success
    readonly property color testAccent: "#1e88e5"
    readonly property color connectedFill: Qt.rgba(connected.r, connected.g, connected.b, 0.12)
    readonly property color connectedBorder: Qt.rgba(connected.r, connected.g, connected.b, 0.4)
}
