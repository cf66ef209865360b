import QtQuick
import Kestrune.Native

// A rounded card; a tint colours its fill and border.
Item {
    id: root
    property real padding: 16
    property real cornerRadius: 12
    property color accentTint: "transparent"
    readonly property bool tinted: accentTint.a > 0
    default property alias content: holder.data

    implicitHeight: holder.childrenRect.height + 2 * padding
    implicitWidth: holder.childrenRect.width + 2 * padding

    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: Theme.card
    }
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        visible: root.tinted
        color: Theme.withOpacity(root.accentTint, Theme.dark ? 0.08 : 0.04)
    }
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: "transparent"
        border.width: 1
        border.color: root.tinted ? Theme.withOpacity(root.accentTint, Theme.dark ? 0.34 : 0.28) : Theme.hairline
    }
    Item {
        id: holder
        x: root.padding
        y: root.padding
        width: root.width - 2 * root.padding
        height: root.height - 2 * root.padding
    }
}
