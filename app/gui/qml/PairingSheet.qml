import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// The add-device sheet: the one-time code as a QR with its countdown, the
// owner's approval of the device that answered it, and what came of it.
// Which panel shows is decided by the Pairing adapter from the model.
Item {
    id: sheet
    objectName: "pairingSheet"
    signal closeRequested()

    implicitWidth: 564
    implicitHeight: Math.round(panelLoader.height + 52)

    readonly property string panel: Pairing.panel
    property bool hiddenReported: false

    // Esc: refused while a device waits or registers.
    function escapePressed() {
        return Pairing.refusesDismissal
    }
    // Every close of the sheet goes through here; while a device waits or
    // registers the sheet stays.
    function close() {
        if (hiddenReported) return
        if (Pairing.sheetHidden()) return
        hiddenReported = true
        sheet.closeRequested()
    }

    // A device came to be approved: the panel's first control takes the
    // keyboard (the control that had it went with the panel before).
    function focusPanel() {
        const item = panelLoader.item
        if (item && item.firstControl) item.firstControl.forceActiveFocus(Qt.OtherFocusReason)
    }

    Component.onCompleted: Pairing.sheetAppeared()
    // The window's sheet controller decides what a hidden sheet ends.
    Component.onDestruction: Pairing.sheetDisappeared()
    Connections {
        target: Pairing
        function onHideRequested() { sheet.hiddenReported = true; sheet.closeRequested() }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.canvas
        radius: 12
    }

    Loader {
        id: panelLoader
        objectName: "panelLoader"
        x: 26
        y: 26
        width: 564 - 52
        sourceComponent: {
            switch (sheet.panel) {
            case "added": return addedPanel
            case "approval": return approvalPanel
            case "registering": return registeringPanel
            case "invitation": return invitationPanel
            case "failed": return failedPanel
            case "expired": return expiredPanel
            default: return preparingPanel
            }
        }
        height: item ? item.implicitHeight : 0
        onLoaded: sheet.focusPanel()
    }

    // ---- Building blocks ----
    component SheetButton: Rectangle {
        id: button
        property string label
        property string symbol: ""
        property string kind: "bordered" // "filled", "bordered"
        property color tint: Theme.accent
        property bool large: false
        signal clicked()
        implicitWidth: Math.max(buttonRow.implicitWidth + 28, large ? 96 : 0)
        implicitHeight: large ? 32 : 26
        radius: 7
        color: kind === "filled" ? tint : (Theme.dark ? Qt.rgba(0.122, 0.129, 0.145, 1) : "white")
        border.width: kind === "filled" ? 0 : 1
        border.color: Theme.hairline
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: button.clicked()
        Keys.onSpacePressed: button.clicked()
        Keys.onReturnPressed: button.clicked()
        Keys.onEnterPressed: button.clicked()
        Row {
            id: buttonRow
            anchors.centerIn: parent
            spacing: 6
            SymbolImage {
                visible: button.symbol !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: 13; height: 13
                name: button.symbol
                color: buttonText.color
            }
            Text {
                id: buttonText
                anchors.verticalCenter: parent.verticalCenter
                text: button.label
                textFormat: Text.PlainText
                font.pixelSize: Theme.callout
                font.weight: Font.DemiBold
                color: button.kind === "filled" ? Theme.inkOnAccent : Theme.primaryText
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }
        FocusRing {}
    }

    component Caption: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.caption
        color: Theme.secondaryText
    }

    // ---- Invitation ----
    Component {
        id: invitationPanel
        Column {
            objectName: "invitationPanel"
            width: panelLoader.width
            spacing: 20
            Item {
                width: parent.width
                height: Math.max(32, headerText.implicitHeight)
                Row {
                    spacing: 10
                    anchors.verticalCenter: parent.verticalCenter
                    BrandSquircleIcon { size: 32; glowing: false; anchors.verticalCenter: parent.verticalCenter }
                    Column {
                        id: headerText
                        spacing: 2
                        anchors.verticalCenter: parent.verticalCenter
                        Text { text: "새 기기 추가"; font.pixelSize: 17; font.bold: true; color: Theme.primaryText }
                        Caption { text: Words.text("같은 Wi-Fi에서 QR을 스캔한 뒤 {thisComputer}에서 기기를 승인해 주세요.") }
                    }
                }
                Rectangle {
                    objectName: "closeButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20; height: 20; radius: 10
                    color: "transparent"
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: "닫기"
                    Accessible.onPressAction: sheet.close()
                    Keys.onSpacePressed: sheet.close()
                    Keys.onReturnPressed: sheet.close()
                    Keys.onEnterPressed: sheet.close()
                    SymbolImage { anchors.fill: parent; name: "xmark.circle.fill"; color: Theme.withOpacity(Theme.secondaryText, 0.7) }
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: sheet.close() }
                    FocusRing {}
                }
            }
            Row {
                width: parent.width
                spacing: 24
                Column {
                    id: qrColumn
                    spacing: 12
                    Rectangle {
                        objectName: "qrCard"
                        width: 214; height: 214
                        radius: 20
                        color: "white"
                        border.width: 1.5
                        border.color: Theme.hairline
                        // The card's white margin is part of the quiet zone, so
                        // the code may use it; the modules stay within 186 points.
                        QrCode {
                            objectName: "qrCode"
                            x: 2; y: 2
                            width: 210; height: 210
                            codeSide: 186
                            text: Pairing.inviteText
                            Accessible.name: "연결용 QR 코드. iPhone 또는 iPad의 Kestrune에서 스캔하세요."
                        }
                    }
                    Rectangle {
                        objectName: "countdownCapsule"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: countdownRow.implicitWidth + 24
                        height: countdownRow.implicitHeight + 12
                        radius: height / 2
                        color: Theme.withOpacity(Theme.accent, Theme.dark ? 0.14 : 0.09)
                        border.width: 1
                        border.color: Theme.withOpacity(Theme.accent, 0.28)
                        Row {
                            id: countdownRow
                            anchors.centerIn: parent
                            spacing: 6
                            SymbolImage { width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter; name: "clock"; color: Theme.accent }
                            Text { anchors.verticalCenter: parent.verticalCenter; text: "남은 시간"; font.pixelSize: Theme.caption; color: Theme.secondaryText }
                            Text {
                                objectName: "countdownText"
                                anchors.verticalCenter: parent.verticalCenter
                                text: Pairing.countdownText
                                font.family: "monospace"
                                font.pixelSize: Theme.callout + 1
                                font.bold: true
                                color: Theme.accent
                            }
                        }
                    }
                }
                Column {
                    width: parent.width - qrColumn.width - 24
                    spacing: 14
                    Text {
                        text: "연결 순서"
                        font.pixelSize: Theme.caption
                        font.weight: Font.DemiBold
                        font.capitalization: Font.AllUppercase
                        color: Theme.accent
                    }
                    Column {
                        width: parent.width
                        spacing: 11
                        Repeater {
                            model: ["iPhone·iPad에서 Kestrune를 열고 ‘Mac 연결’을 누르세요.",
                                    "카메라로 왼쪽 QR 코드를 스캔하거나 연결 코드를 입력하세요.",
                                    Words.text("{thisComputer}에 승인 요청이 뜨면 기기 이름을 확인하고 승인하세요.")]
                            Row {
                                required property string modelData
                                required property int index
                                width: parent.width
                                spacing: 10
                                Rectangle {
                                    width: 22; height: 22; radius: 11
                                    color: Theme.withOpacity(Theme.accent, Theme.dark ? 0.16 : 0.11)
                                    border.width: 1
                                    border.color: Theme.withOpacity(Theme.accent, 0.32)
                                    Text { anchors.centerIn: parent; text: index + 1; font.pixelSize: 11; font.bold: true; color: Theme.accent }
                                }
                                Text {
                                    width: parent.width - 32
                                    text: modelData
                                    wrapMode: Text.Wrap
                                    font.pixelSize: Theme.callout
                                    color: Theme.withOpacity(Theme.primaryText, 0.92)
                                }
                            }
                        }
                    }
                    Item { width: 1; height: 4 }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 10
                        Rectangle {
                            id: copyButton
                            objectName: "copyButton"
                            readonly property bool copied: Pairing.invitationCopied
                            width: copyRow.implicitWidth + 28
                            height: copyRow.implicitHeight + 16
                            radius: 10
                            color: copied ? Theme.success : (Theme.dark ? Qt.rgba(0.122, 0.129, 0.145, 1) : "white")
                            border.width: 1
                            border.color: copied ? Theme.success : Theme.hairline
                            Behavior on color { ColorAnimation { duration: Appearance && Appearance.reduceMotion ? 0 : 180; easing.type: Easing.InOutQuad } }
                            activeFocusOnTab: true
                            Accessible.role: Accessible.Button
                            Accessible.name: copyLabel.text
                            Accessible.onPressAction: Pairing.copyInvitation()
                            Keys.onSpacePressed: Pairing.copyInvitation()
                            Keys.onReturnPressed: Pairing.copyInvitation()
                            Keys.onEnterPressed: Pairing.copyInvitation()
                            Row {
                                id: copyRow
                                anchors.centerIn: parent
                                spacing: 6
                                SymbolImage {
                                    width: 12; height: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: copyButton.copied ? "checkmark" : "doc.on.doc"
                                    color: copyLabel.color
                                }
                                Text {
                                    id: copyLabel
                                    objectName: "copyLabel"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: copyButton.copied ? "복사됨" : "연결 코드 복사"
                                    font.pixelSize: Theme.callout
                                    font.weight: Font.DemiBold
                                    color: copyButton.copied ? Theme.inkOnAccent : Theme.primaryText
                                }
                            }
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: Pairing.copyInvitation() }
                            FocusRing {}
                        }
                        SheetButton { objectName: "stepsCloseButton"; label: "닫기"; anchors.verticalCenter: parent.verticalCenter; onClicked: sheet.close() }
                    }
                    Row {
                        width: parent.width
                        spacing: 6
                        SymbolImage { y: 2; width: 11; height: 11; name: "lock.shield"; color: Theme.secondaryText }
                        Text {
                            width: parent.width - 17
                            text: "QR 코드는 2분 후 만료됩니다. 외부에 공유하거나 촬영본을 보관하지 마세요."
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.caption2
                            color: Theme.secondaryText
                        }
                    }
                }
            }
        }
    }

    // ---- Approval ----
    Component {
        id: approvalPanel
        Column {
            objectName: "approvalPanel"
            width: panelLoader.width
            spacing: 20
            readonly property Item firstControl: rejectButton
            Row {
                spacing: 14
                Item {
                    width: 52; height: 52
                    Rectangle { anchors.fill: parent; radius: 26; color: Theme.withOpacity(Theme.accent, Theme.dark ? 0.18 : 0.12) }
                    Rectangle { anchors.fill: parent; radius: 26; color: "transparent"; border.width: 1.5; border.color: Theme.withOpacity(Theme.accent, 0.45) }
                    SymbolImage { anchors.centerIn: parent; width: 22; height: 22; name: "person.badge.key.fill"; color: Theme.accent }
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text { text: "새 기기의 연결 승인 요청"; font.pixelSize: 17; font.bold: true; color: Theme.primaryText }
                    Text { text: Words.text("{thisComputer}의 소유자 확인이 필요합니다"); font.pixelSize: Theme.callout; color: Theme.secondaryText }
                }
            }
            StudioCard {
                objectName: "deviceCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                accentTint: Theme.accent
                Column {
                    width: parent.width
                    spacing: 8
                    Text { text: "요청 기기"; font.pixelSize: Theme.caption; font.weight: Font.DemiBold; color: Theme.accent }
                    Text {
                        objectName: "pendingNameText"
                        width: parent.width
                        text: Pairing.pendingName
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 20
                        font.bold: true
                        color: Theme.primaryText
                    }
                    Row {
                        objectName: "modelRow"
                        visible: Pairing.showsModelRow
                        spacing: 6
                        SymbolImage { anchors.verticalCenter: parent.verticalCenter; width: 12; height: 12; name: Pairing.modelSymbol; color: Theme.secondaryText }
                        Text {
                            objectName: "modelLabelText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: Pairing.pendingModelLabel
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.callout
                            font.weight: Font.Medium
                            color: Theme.secondaryText
                        }
                    }
                    Text {
                        width: parent.width
                        text: "‘" + Pairing.pendingName + "’ 기기를 직접 확인한 경우에만 승인하세요. 기기 이름은 요청자가 지정한 이름입니다."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryText
                    }
                }
            }
            Item {
                width: parent.width
                height: 32
                SheetButton {
                    id: rejectButton
                    objectName: "rejectButton"
                    label: "거절"
                    large: true
                    onClicked: { Pairing.reject(); sheet.close() }
                }
                SheetButton {
                    objectName: "trustButton"
                    anchors.right: parent.right
                    label: "이 기기 신뢰"
                    symbol: "checkmark.shield.fill"
                    kind: "filled"
                    large: true
                    onClicked: Pairing.trust()
                }
            }
        }
    }

    // ---- Registering ----
    Component {
        id: registeringPanel
        Column {
            objectName: "registeringPanel"
            width: panelLoader.width
            spacing: 16
            topPadding: 26
            bottomPadding: 26
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: true; width: 32; height: 32 }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "기기를 등록하는 중입니다"; font.pixelSize: 17; font.bold: true; color: Theme.primaryText }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "iPhone 또는 iPad에서 연결을 마칠 때까지 이 창을 닫지 마세요."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.callout
                color: Theme.secondaryText
            }
        }
    }

    // ---- Added ----
    Component {
        id: addedPanel
        Column {
            objectName: "addedPanel"
            width: panelLoader.width
            spacing: 18
            Row {
                width: parent.width
                spacing: 14
                SymbolImage { anchors.verticalCenter: parent.verticalCenter; width: 38; height: 38; name: "checkmark.circle.fill"; color: Theme.success }
                Column {
                    width: parent.width - 52
                    spacing: 4
                    Text {
                        objectName: "addedTitle"
                        width: parent.width
                        text: "‘" + Pairing.addedDeviceName + "’ 기기를 추가했습니다"
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 17
                        font.bold: true
                        color: Theme.primaryText
                    }
                    Text { width: parent.width; text: Pairing.localDetail; textFormat: Text.PlainText; wrapMode: Text.Wrap; font.pixelSize: Theme.callout; color: Theme.secondaryText }
                    Text {
                        objectName: "reregistrationNote"
                        visible: Pairing.showsReregistrationNote
                        width: parent.width
                        text: "같은 기기를 다시 등록했다면 새 등록으로 연결되는지 확인한 뒤, 내 기기에서 이전 항목의 ‘등록 해제’를 눌러 주세요."
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryText
                    }
                }
            }
            Item {
                width: parent.width
                height: 32
                SheetButton { objectName: "doneButton"; anchors.right: parent.right; label: "완료"; kind: "filled"; tint: Theme.success; large: true; onClicked: sheet.close() }
            }
        }
    }

    // ---- Failed ----
    Component {
        id: failedPanel
        Column {
            objectName: "failedPanel"
            width: panelLoader.width
            spacing: 18
            Row {
                width: parent.width
                spacing: 12
                SymbolImage { width: 22; height: 22; name: "exclamationmark.triangle.fill"; color: Theme.warning }
                Column {
                    width: parent.width - 34
                    spacing: 5
                    Text { text: "연결 코드를 준비하지 못했습니다"; font.pixelSize: Theme.body; font.weight: Font.DemiBold; color: Theme.primaryText }
                    TextEdit {
                        objectName: "errorText"
                        width: parent.width
                        text: Pairing.error
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryText
                    }
                }
            }
            Item {
                width: parent.width
                height: 26
                SheetButton { objectName: "retryButton"; label: "다시 시도"; kind: "filled"; onClicked: Pairing.retry() }
                SheetButton { anchors.right: parent.right; label: "닫기"; onClicked: sheet.close() }
            }
        }
    }

    // ---- Expired ----
    Component {
        id: expiredPanel
        Column {
            objectName: "expiredPanel"
            width: panelLoader.width
            spacing: 18
            Row {
                width: parent.width
                spacing: 12
                SymbolImage { anchors.verticalCenter: parent.verticalCenter; width: 22; height: 22; name: "clock.badge.exclamationmark"; color: Theme.warning }
                Column {
                    width: parent.width - 34
                    spacing: 4
                    Text { text: "연결 코드가 만료되었습니다"; font.pixelSize: Theme.body; font.weight: Font.DemiBold; color: Theme.primaryText }
                    Text {
                        width: parent.width
                        text: "보안을 위해 QR 코드는 2분 후 자동 만료됩니다. 새 QR 코드를 생성해 다시 시도하세요."
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryText
                    }
                }
            }
            Item {
                width: parent.width
                height: 26
                SheetButton { objectName: "newCodeButton"; label: "새 QR 코드 생성"; symbol: "qrcode"; kind: "filled"; onClicked: Pairing.retry() }
                SheetButton { anchors.right: parent.right; label: "닫기"; onClicked: sheet.close() }
            }
        }
    }

    // ---- Preparing ----
    Component {
        id: preparingPanel
        Column {
            objectName: "preparingPanel"
            width: panelLoader.width
            spacing: 14
            topPadding: 24
            bottomPadding: 24
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: true; width: 32; height: 32 }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "연결 코드를 준비하는 중입니다"; font.pixelSize: Theme.body; font.weight: Font.DemiBold; color: Theme.primaryText }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "QR 코드가 표시되면 iPhone 또는 iPad의 Kestrune에서 스캔하세요."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.callout
                color: Theme.secondaryText
            }
        }
    }
}
