import QtQuick
import Kestrune.Native

// A switch-style toggle; clicking asks for the other position through toggled().
Item {
    id: root
    property bool checked: false
    property color tint: "transparent"
    property string accessibleName
    signal toggled()

    SystemPalette { id: system }

    implicitWidth: 32
    implicitHeight: 18
    Accessible.role: Accessible.CheckBox
    Accessible.name: accessibleName
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: root.toggled()
    Accessible.onPressAction: root.toggled()
    // Reached by Tab, switched with Space or Enter.
    activeFocusOnTab: enabled
    Keys.onSpacePressed: root.toggled()
    Keys.onReturnPressed: root.toggled()
    Keys.onEnterPressed: root.toggled()

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.checked ? (root.tint.a > 0 ? root.tint : system.highlight) : Theme.withOpacity(Theme.secondaryText, 0.35)
        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: root.checked ? parent.width - width - 2 : 2
            color: "white"
        }
    }
    // On: the track is filled with the accent, so the ring needs its band.
    FocusRing {
        cornerRadius: root.height / 2
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.enabled
        onClicked: root.toggled()
    }
}
