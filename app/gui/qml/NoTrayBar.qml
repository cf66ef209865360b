import QtQuick
import Kestrune.Native

// The main window's strip where the desktop shows no tray: the popover's
// controls and "종료", which would otherwise be reachable only through the
// tray, and once the note that closing the window keeps the host serving.
Rectangle {
    id: bar
    objectName: "noTrayBar"
    implicitHeight: 44
    color: Theme.card

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.hairline
    }

    Text {
        objectName: "closeNotice"
        visible: App.showsCloseNotice
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: buttons.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        // What closing the window leaves running, as it stands now.
        text: Host.isServing ? "창을 닫아도 Kestrune는 계속 접속을 허용합니다. 다시 실행하면 이 창이 열립니다."
                             : "창을 닫아도 Kestrune는 계속 실행되며, 접속 허용은 꺼져 있습니다. 다시 실행하면 이 창이 열립니다."
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: Theme.caption
        color: Theme.secondaryText
    }

    component BarButton: PlainButton {
        id: button
        property string label
        accessibleName: label
        implicitWidth: labelText.implicitWidth + 24
        implicitHeight: 28
        Rectangle {
            width: button.width
            height: button.height
            radius: 7
            color: button.pressed ? Theme.withOpacity(Theme.primaryText, 0.12) : Theme.withOpacity(Theme.primaryText, 0.06)
            border.width: button.activeFocus ? 2 : 1
            border.color: button.activeFocus ? Theme.accent : Theme.hairline
            Text {
                id: labelText
                anchors.centerIn: parent
                text: button.label
                textFormat: Text.PlainText
                font.pixelSize: Theme.callout
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
        }
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        BarButton {
            id: quickControls
            objectName: "quickControlsButton"
            label: "빠른 설정"
            onClicked: {
                const corner = quickControls.mapToGlobal(0, 0)
                App.showQuickControls(Qt.rect(corner.x, corner.y, quickControls.width, quickControls.height))
            }
        }
        BarButton {
            objectName: "windowQuitButton"
            label: "종료"
            onClicked: App.quit()
        }
    }
}
