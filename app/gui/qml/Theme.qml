pragma Singleton
import QtQuick
import Kestrune.Native

// The palette of every window, by the desktop's light or dark appearance.
QtObject {
    readonly property bool dark: Appearance ? Appearance.dark : false

    readonly property color accent: dark ? Qt.rgba(0.22, 0.741, 0.973, 1) : Qt.rgba(0.031, 0.341, 0.808, 1)
    readonly property color accentSoft: Qt.rgba(accent.r, accent.g, accent.b, dark ? 0.16 : 0.10)
    readonly property color inkOnAccent: dark ? Qt.rgba(0.024, 0.075, 0.133, 1) : "white"
    readonly property color success: dark ? Qt.rgba(0.204, 0.827, 0.54, 1) : Qt.rgba(0.024, 0.451, 0.306, 1)
    readonly property color warning: dark ? Qt.rgba(0.984, 0.749, 0.141, 1) : Qt.rgba(0.706, 0.325, 0.035, 1)
    readonly property color update: dark ? Qt.rgba(0.961, 0.62, 0.043, 1) : Qt.rgba(0.788, 0.29, 0.039, 1)
    readonly property color inkOnUpdate: dark ? Qt.rgba(0.075, 0.082, 0.094, 1) : "white"
    readonly property color secondaryText: dark ? Qt.rgba(0.73, 0.8, 0.89, 1) : Qt.rgba(0.24, 0.33, 0.45, 1)
    readonly property color canvas: dark ? Qt.rgba(0.09, 0.095, 0.105, 1) : Qt.rgba(0.957, 0.969, 0.988, 1)
    readonly property color sidebar: dark ? Qt.rgba(0.086, 0.094, 0.11, 1) : Qt.rgba(0.902, 0.925, 0.961, 1)
    readonly property color popoverBackground: dark ? Qt.rgba(0.102, 0.108, 0.12, 1) : Qt.rgba(0.98, 0.982, 0.986, 1)
    readonly property color card: dark ? Qt.rgba(0.122, 0.129, 0.145, 1) : "white"
    readonly property color hairline: dark ? Qt.rgba(1, 1, 1, 0.1) : Qt.rgba(0.902, 0.91, 0.925, 1)
    readonly property color subtleFill: dark ? Qt.rgba(1, 1, 1, 0.05) : Qt.rgba(0.969, 0.973, 0.98, 1)

    // Text on the canvas and cards.
    readonly property color primaryText: dark ? Qt.rgba(0.93, 0.94, 0.96, 1) : Qt.rgba(0.07, 0.09, 0.13, 1)
    // At least 4.5:1 on the canvas, the sidebar (a selected row too), cards
    // and the popover, in both appearances.
    readonly property color secondaryLabel: dark ? Qt.rgba(1, 1, 1, 0.55) : Qt.rgba(0, 0, 0, 0.6)

    // The keyboard focus ring: the accent outside, and inside it a band that
    // stands out from a fill in the accent (white in the light appearance,
    // the canvas in the dark one).
    readonly property color focusRing: accent
    readonly property color focusBand: dark ? canvas : "white"

    // The stock controls (text fields, plain buttons, the menu strip, menus,
    // tooltips, spinners, scroll bars) draw from the window's palette, which
    // each window fills from these and the roles above, so none of them keeps
    // the light look in the dark appearance.
    readonly property color fieldFill: dark ? Qt.rgba(0.063, 0.067, 0.075, 1) : "white"
    readonly property color controlFill: dark ? Qt.rgba(0.17, 0.178, 0.196, 1) : Qt.rgba(0.937, 0.941, 0.949, 1)
    readonly property color controlBorder: dark ? Qt.rgba(1, 1, 1, 0.24) : Qt.rgba(0, 0, 0, 0.24)
    readonly property color controlPressed: dark ? Qt.rgba(1, 1, 1, 0.14) : Qt.rgba(0, 0, 0, 0.1)

    // Text styles, in pixels.
    readonly property int body: 13
    readonly property int callout: 12
    readonly property int caption: 11
    readonly property int caption2: 10

    // The colour of a status tone ("idle", "pending", "attention", "active").
    function tone(name) {
        switch (name) {
        case "pending": return accent
        case "attention": return warning
        case "active": return success
        default: return secondaryText
        }
    }

    function withOpacity(c, opacity) {
        return Qt.rgba(c.r, c.g, c.b, c.a * opacity)
    }
}
