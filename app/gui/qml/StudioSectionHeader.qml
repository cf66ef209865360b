import QtQuick
import Kestrune.Native

// The large header of a settings page, with the caller's view at its end.
Item {
    id: root
    property string title
    property string subtitle
    default property alias trailing: trailingHolder.data

    implicitHeight: Math.max(column.implicitHeight, trailingHolder.childrenRect.height) + 40 + 16

    Column {
        id: column
        x: 28
        y: 40
        width: Math.max(0, root.width - 56 - 12 - trailingHolder.width - 16)
        spacing: 4
        Text {
            objectName: "sectionTitle"
            width: parent.width
            text: root.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 23
            font.bold: true
            color: Theme.primaryText
            Accessible.role: Accessible.Heading
        }
        Text {
            objectName: "sectionSubtitle"
            width: parent.width
            text: root.subtitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: Theme.body
            color: Theme.secondaryText
        }
    }
    Item {
        id: trailingHolder
        anchors.right: parent.right
        anchors.rightMargin: 28
        y: 40 + (column.implicitHeight - height) / 2
        width: childrenRect.width
        height: childrenRect.height
    }
}
