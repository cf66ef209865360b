import QtQuick
import Kestrune.Native

// The "연결 진단" section of the main window (its page comes with its own work).
Item {
    objectName: "diagnosticsSection"
    anchors.fill: parent

    StudioSectionHeader {
        width: parent.width
        title: "연결 진단"
        subtitle: ""
    }
}
