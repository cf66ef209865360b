import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// A button drawn by its content. The pointer clicks it; with the keyboard it
// is reached by Tab and pressed with Space or Enter, and shows a focus ring.
// `available` false dims it and refuses the press but keeps its tooltip.
Item {
    id: root
    property string accessibleName
    property string tooltip
    property real cornerRadius: 8
    property bool available: true
    property bool selected: false
    readonly property bool hovered: mouse.containsMouse
    readonly property bool pressed: mouse.pressed
    default property alias content: holder.data
    signal clicked()

    function press() {
        if (root.available) root.clicked()
    }

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    activeFocusOnTab: available
    opacity: available ? 1 : 0.45

    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.description: tooltip
    Accessible.selectable: selected
    Accessible.selected: selected
    Accessible.onPressAction: root.press()
    Keys.onSpacePressed: root.press()
    Keys.onReturnPressed: root.press()
    Keys.onEnterPressed: root.press()

    Item {
        id: holder
        anchors.fill: parent
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: root.available ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.press()
    }
    FocusRing {
        cornerRadius: root.cornerRadius
    }

    ToolTip.visible: tooltip !== "" && mouse.containsMouse
    ToolTip.delay: 600
    ToolTip.text: tooltip
}
