import QtQuick
import Kestrune.Native

// A capsule status label led by a symbol or by a (pulsing) dot.
Item {
    id: root
    property string title
    property color color: Theme.accent
    property bool isPulsing: false
    property string systemImage: ""

    implicitWidth: row.implicitWidth + 18
    implicitHeight: row.implicitHeight + 8

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Theme.withOpacity(root.color, 0.11)
        border.width: 1
        border.color: Theme.withOpacity(root.color, 0.24)
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        SymbolImage {
            visible: root.systemImage !== ""
            anchors.verticalCenter: parent.verticalCenter
            width: Theme.caption2 + 2
            height: width
            name: root.systemImage
            color: root.color
        }
        LivePulseDot {
            visible: root.systemImage === ""
            anchors.verticalCenter: parent.verticalCenter
            color: root.color
            isPulsing: root.isPulsing && root.systemImage === ""
            size: 6
        }
        Text {
            objectName: "pillTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: Theme.caption
            font.weight: Font.DemiBold
            color: root.color
        }
    }
}
