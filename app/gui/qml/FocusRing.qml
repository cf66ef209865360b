import QtQuick
import Kestrune.Native

// The ring a control drawn by hand shows while it has the keyboard focus,
// as PlainButton draws it: put one inside the control.
Rectangle {
    property real cornerRadius: parent && parent.radius !== undefined ? parent.radius : 8
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -2
    radius: cornerRadius + 2
    color: "transparent"
    border.width: 2
    border.color: Theme.withOpacity(Theme.accent, 0.8)
    visible: parent ? parent.activeFocus : false
}
