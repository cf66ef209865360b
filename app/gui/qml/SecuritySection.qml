import QtQuick
import Kestrune.Native

// The "보안 · 권한" section of the main window (its page comes with its own work).
Item {
    objectName: "securitySection"
    anchors.fill: parent

    StudioSectionHeader {
        width: parent.width
        title: "보안 · 권한"
        subtitle: ""
    }
}
