import QtQuick
import Kestrune.Native

// Shows the one sheet the window presents, centred over the window on a dim
// backdrop, and destroys it when it closes. Esc asks the sheet first: a sheet
// whose escapePressed() answers true refuses to close.
Item {
    id: host
    objectName: "sheetHost"

    readonly property string sheetName: Home ? Home.presentedSheet : ""
    readonly property var sheetFiles: ({
        pairing: "PairingSheet.qml",
        update: "UpdateSheet.qml",
        support: "SupportSheet.qml"
    })

    visible: sheetName !== ""

    function closeByEscape() {
        const sheet = loader.item
        if (sheet && typeof sheet.escapePressed === "function" && sheet.escapePressed()) return
        Home.closeSheet(sheetName)
    }

    Rectangle {
        objectName: "sheetBackdrop"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.45 : 0.25)
        // The backdrop swallows every click meant for the window below.
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => { wheel.accepted = true }
        }
    }

    Loader {
        id: loader
        objectName: "sheetLoader"
        anchors.centerIn: parent
        width: item ? Math.min(item.implicitWidth, host.width - 32) : 0
        height: item ? Math.min(item.implicitHeight, host.height - 32) : 0
        focus: true
        source: host.sheetName === "" ? "" : host.sheetFiles[host.sheetName]
        onLoaded: {
            const name = host.sheetName
            item.closeRequested.connect(() => Home.closeSheet(name))
            item.forceActiveFocus()
            // A sheet that names its first control gives it the keyboard.
            if (typeof item.focusPanel === "function") item.focusPanel()
        }
    }

    Shortcut {
        sequence: "Esc"
        enabled: host.visible
        onActivated: host.closeByEscape()
    }
}
