import QtQuick
import Kestrune.Native

// The "화면 · 소리" section of the main window (its page comes with its own work).
Item {
    objectName: "displayAudioSection"
    anchors.fill: parent

    StudioSectionHeader {
        width: parent.width
        title: "화면 · 소리"
        subtitle: ""
    }
}
