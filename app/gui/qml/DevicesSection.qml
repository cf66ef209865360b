import QtQuick
import Kestrune.Native

// The "내 기기" section of the main window (its page comes with its own work).
Item {
    objectName: "devicesSection"
    anchors.fill: parent

    StudioSectionHeader {
        width: parent.width
        title: "내 기기"
        subtitle: ""
    }
}
