import QtQuick
import Kestrune.Native

// The main window's content: the sidebar, the section it selects, and the
// one sheet on screen over both.
Item {
    id: root

    readonly property var sectionFiles: ({
        devices: "DevicesSection.qml",
        displayAudio: "DisplayAudioSection.qml",
        security: "SecuritySection.qml",
        diagnostics: "DiagnosticsSection.qml"
    })

    Component.onCompleted: Home.appear()

    // Nothing under a sheet takes clicks or the keyboard.
    Item {
        id: content
        anchors.fill: parent
        enabled: !sheetHost.visible

        HostSidebar {
            id: sidebar
            width: 214
            height: parent.height
        }
        Rectangle {
            id: divider
            x: sidebar.width
            width: 1
            height: parent.height
            color: Theme.hairline
        }
        Rectangle {
            x: divider.x + 1
            width: parent.width - x
            height: parent.height
            color: Theme.canvas
            clip: true
            Loader {
                id: detail
                objectName: "sectionLoader"
                anchors.fill: parent
                source: root.sectionFiles[Router.selectedSection] || ""
            }
        }
    }

    SheetHost {
        id: sheetHost
        anchors.fill: parent
    }
}
