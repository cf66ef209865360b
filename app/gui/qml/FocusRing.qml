import QtQuick
import Kestrune.Native

// The ring a control drawn by hand shows while it has the keyboard focus, as
// PlainButton draws it: put one inside the control. The accent ring alone
// vanishes beside a button filled with the accent, so a band in a contrasting
// colour runs inside it: the band stands out from the fill, the ring from
// what the control sits on, both by 3:1 or more in either appearance.
Rectangle {
    id: ring
    property real cornerRadius: parent && parent.radius !== undefined ? parent.radius : 8
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -4
    radius: cornerRadius + 4
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing
    visible: parent ? parent.activeFocus : false

    Rectangle {
        objectName: "focusBand"
        anchors.fill: parent
        anchors.margins: 2
        radius: ring.cornerRadius + 2
        color: "transparent"
        border.width: 2
        border.color: Theme.focusBand
    }
}
