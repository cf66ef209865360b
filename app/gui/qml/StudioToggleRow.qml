import QtQuick
import Kestrune.Native

// A labelled switch row. The switch shows the caller's value and asks for a
// change through toggled(wanted); nothing is written while disabled.
Item {
    id: root
    property string title
    property string detail
    property bool isOn: false
    property bool disabled: false
    property bool indented: false
    property color switchTint: "transparent"
    signal toggled(bool wanted)

    enabled: !disabled
    opacity: disabled ? 0.5 : 1
    implicitHeight: Math.max(column.implicitHeight, toggle.implicitHeight)

    Column {
        id: column
        x: root.indented ? 18 : 0
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, root.width - x - 12 - toggle.width - 14)
        spacing: 2
        Text {
            width: parent.width
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: Theme.callout
            font.weight: Font.Medium
            color: Theme.primaryText
        }
        Text {
            width: parent.width
            text: root.detail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.caption
            color: Theme.secondaryLabel
        }
    }
    StudioSwitch {
        id: toggle
        objectName: "switch"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: root.isOn
        tint: root.switchTint
        accessibleName: root.title
        enabled: root.enabled
        onToggled: if (!root.disabled) root.toggled(!root.isOn)
    }
}
