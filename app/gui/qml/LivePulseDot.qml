import QtQuick
import Kestrune.Native

// A status dot whose halo grows and fades while it pulses; with reduced
// motion asked for, only the dot shows, in the same space.
Item {
    id: root
    property color color: Theme.accent
    property bool isPulsing: false
    property real size: 8
    // Follows isPulsing from the first showing on.
    property bool pulse: false

    readonly property bool haloShown: isPulsing && !(Appearance && Appearance.reduceMotion)

    width: 1.8 * size
    height: 1.8 * size
    Component.onCompleted: pulse = isPulsing
    onIsPulsingChanged: pulse = isPulsing

    Rectangle {
        id: halo
        objectName: "halo"
        anchors.centerIn: parent
        width: 2 * root.size
        height: width
        radius: width / 2
        color: Theme.withOpacity(root.color, 0.3)
        visible: root.haloShown
        scale: 0.72
        opacity: 0.75

        ParallelAnimation {
            // Not while hidden: a running animation keeps the window redrawing.
            running: root.haloShown && root.pulse && root.visible
            loops: Animation.Infinite
            onStopped: { halo.scale = 0.72; halo.opacity = 0.75 }
            NumberAnimation { target: halo; property: "scale"; from: 0.72; to: 1.15; duration: 1800; easing.type: Easing.OutQuad }
            NumberAnimation { target: halo; property: "opacity"; from: 0.75; to: 0; duration: 1800; easing.type: Easing.OutQuad }
        }
    }
    Rectangle {
        anchors.centerIn: parent
        width: root.size
        height: width
        radius: width / 2
        color: root.color
    }
}
