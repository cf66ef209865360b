import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Kestrune.Native

// The main window. The desktop's window manager keeps its title bar (it is
// how the window is moved and closed here), so the window carries the app's name.
ApplicationWindow {
    id: window
    objectName: "kestrune-host-main"
    title: "Kestrune"
    width: 980
    height: 680
    minimumWidth: 840
    minimumHeight: 580 + (menuBar ? menuBar.height : 0) + (header && header.visible ? header.height : 0)
    color: Theme.canvas
    // The stock controls' colours, from the theme (see Theme.qml).
    palette.window: Theme.canvas
    palette.windowText: Theme.primaryText
    palette.base: Theme.fieldFill
    palette.alternateBase: Theme.subtleFill
    palette.text: Theme.primaryText
    palette.placeholderText: Theme.secondaryLabel
    palette.button: Theme.controlFill
    palette.buttonText: Theme.primaryText
    palette.brightText: Theme.primaryText
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.inkOnAccent
    palette.light: Theme.controlPressed
    palette.midlight: Theme.controlPressed
    palette.mid: Theme.controlBorder
    palette.dark: Theme.secondaryText
    palette.shadow: Qt.rgba(0, 0, 0, 1)
    palette.toolTipBase: Theme.card
    palette.toolTipText: Theme.primaryText
    palette.link: Theme.accent

    // A sheet holds the whole window: the menu strip and the no-tray strip
    // above the content are dimmed like the content, and take neither clicks
    // nor the keyboard (a quick add from there would replace the invitation
    // on screen).
    readonly property bool sheetShown: Home ? Home.presentedSheet !== "" : false

    menuBar: MenuBar {
        objectName: "menuBar"
        enabled: !window.sheetShown
        Menu {
            title: "도움말"
            Action {
                objectName: "supportCommand"
                text: "개선 요청 / 오류 문의…"
                onTriggered: App.requestSupport()
            }
        }
    }

    // Where the desktop shows no tray, the popover's controls live here too.
    header: NoTrayBar {
        visible: !App.trayAvailable
        enabled: !window.sheetShown
    }

    // The sheet's backdrop over the strips, as the content's own backdrop.
    Rectangle {
        objectName: "barsBackdrop"
        parent: T.Overlay.overlay
        visible: window.sheetShown
        width: window.width
        height: (window.menuBar ? window.menuBar.height : 0) + (window.header && window.header.visible ? window.header.height : 0)
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.45 : 0.25)
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => { wheel.accepted = true }
        }
    }

    HostHome {
        objectName: "home"
        anchors.centerIn: parent
        width: Math.max(parent.width, 840)
        height: Math.max(parent.height, 580)
    }
}
