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
    // Every colour that carries text (or lies under it) keeps WCAG AA's 4.5 : 1 against its
    // text: darker shades of the Material hues where the usual 500 shade falls short.
    readonly property color connected: "#2e7d32" // Green 800
    readonly property color connectedText: "#1b5e20" // Green 900, on connectedFill
    readonly property color testAccent: "#1976d2" // Blue 700
    // The app's accent (highlighted buttons, focus, selection): Pink 700, not the theme's 500.
    readonly property color accent: "#c2185b"
    // Warnings in the server clock card (NTP on, another time zone): Deep Orange 900.
    readonly property color warning: "#bf360c"
    // Secondary texts (field labels, paths, explanations, placeholders) on the light
    // background: the theme's own (black at 54 %) comes to 4.4 : 1 there.
    readonly property color secondaryText: "#616161"
    // The ring around the control that has the keyboard focus (against the light background
    // and every button colour above).
    readonly property color focusRing: "#0d47a1"
    // Red texts (a failed read, the settings form's messages and labels): as the failure bar.
    readonly property color errorText: failure
    readonly property color connectedFill: Qt.rgba(connected.r, connected.g, connected.b, 0.12)
    readonly property color connectedBorder: Qt.rgba(connected.r, connected.g, connected.b, 0.4)
}
