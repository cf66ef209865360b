import QtQuick
import Kestrune.Native

// The application's icon as a rounded square.
Item {
    id: root
    property real size: 32
    property bool glowing: false

    width: size
    height: size
    Accessible.ignored: true

    // The shadow, one point down.
    Rectangle {
        x: glowing ? -2 : -1
        y: (glowing ? -2 : -1) + 1
        width: root.size + (glowing ? 4 : 2)
        height: width
        radius: 0.23 * width
        color: glowing ? Theme.withOpacity(Theme.accent, Theme.dark ? 0.28 : 0.18)
                       : Qt.rgba(0, 0, 0, Theme.dark ? 0.25 : 0.08)
    }
    // The artwork is drawn clipped to the same rounded square.
    SymbolImage {
        anchors.fill: parent
        name: "BrandIcon"
    }
    // Inner border.
    Rectangle {
        anchors.fill: parent
        radius: 0.23 * root.size
        color: "transparent"
        border.width: 0.75
        border.color: Theme.dark ? Qt.rgba(1, 1, 1, 0.14) : Qt.rgba(0, 0, 0, 0.08)
    }
}
