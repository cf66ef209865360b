import QtQuick
import Kestrune.Native

// The symbol-and-title header inside a settings card.
Item {
    id: root
    property string title
    property string subtitle
    property string systemImage
    property color tint: "transparent"
    readonly property color effectiveTint: tint.a > 0 ? tint : Theme.accent

    implicitHeight: Math.max(32, column.implicitHeight)
    implicitWidth: 32 + 11 + column.implicitWidth

    Rectangle {
        id: square
        objectName: "symbolSquare"
        width: 32
        height: 32
        anchors.verticalCenter: parent.verticalCenter
        radius: 8
        color: Theme.withOpacity(root.effectiveTint, Theme.dark ? 0.14 : 0.09)
        SymbolImage {
            anchors.centerIn: parent
            width: 16
            height: 16
            name: root.systemImage
            color: root.effectiveTint
        }
    }
    Column {
        id: column
        anchors.left: square.right
        anchors.leftMargin: 11
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            width: parent.width
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: Theme.body
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Text {
            width: parent.width
            text: root.subtitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.callout
            color: Theme.secondaryText
        }
    }
}
