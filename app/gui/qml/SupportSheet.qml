import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// The "개선 요청 / 오류 문의" sheet (its content comes with its own work): a titled page
// that asks the sheet host to close it.
Item {
    id: sheet
    objectName: "supportSheet"
    implicitWidth: 580
    implicitHeight: 680
    signal closeRequested()

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.canvas
        border.color: Theme.hairline
    }
    Text {
        x: 24
        y: 24
        text: "개선 요청 / 오류 문의"
        font.pixelSize: 17
        font.bold: true
        color: Theme.primaryText
    }
    Button {
        objectName: "closeButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        text: "닫기"
        onClicked: sheet.closeRequested()
    }
}
