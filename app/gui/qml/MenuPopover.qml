import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import Kestrune.Native

// The tray popover: whether the host accepts connections, who is connected or
// waits, what failed, how both ways in stand, the quick toggles, and the way
// into the main window. Every click goes to the popover's action table.
Window {
    id: window
    objectName: "popover"
    title: "Kestrune"
    width: 344
    height: content.implicitHeight + 28
    color: Theme.popoverBackground
    // The tooltips of its buttons follow the theme.
    palette.toolTipBase: Theme.card
    palette.toolTipText: Theme.primaryText
    palette.dark: Theme.secondaryText

    readonly property string updateVersion: Home ? Home.availableUpdateVersion : ""
    readonly property color statusColor: Host.hasActiveSession ? Theme.success
                                         : Host.isServing ? Theme.accent : Theme.secondaryLabel
    readonly property string subtitle: Host.activeName !== "" ? Host.activeName + " 연결 중"
                                       : Host.isServing ? "접속 허용 켜짐" : "꺼짐"

    function act(name) { Popover.perform(name) }

    component StatusTile: PlainButton {
        id: tile
        property string symbol
        property string caption
        property var status: ({ title: "", detail: "", tone: "idle" })
        readonly property color toneColor: Theme.tone(status.tone)
        accessibleName: caption + ", " + status.title
        tooltip: status.detail
        cornerRadius: 11
        height: tileRow.implicitHeight + 16
        Rectangle {
            anchors.fill: parent
            radius: 11
            color: Theme.card
            border.color: Theme.hairline
        }
        Row {
            id: tileRow
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Rectangle {
                width: 24; height: 24; radius: 7
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.withOpacity(tile.toneColor, 0.1)
                SymbolImage { anchors.centerIn: parent; width: 13; height: 13; name: tile.symbol; color: tile.toneColor }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1
                width: tile.width - 20 - 24 - 8 - 14
                Text {
                    width: parent.width
                    text: tile.caption
                    font.pixelSize: Theme.caption
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "tileValue"
                    width: parent.width
                    text: tile.status.title
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.caption
                    color: Theme.secondaryText
                    elide: Text.ElideRight
                }
            }
        }
        Rectangle {
            objectName: "tileDot"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 6; height: 6; radius: 3
            color: tile.toneColor
        }
    }

    component QuickToggle: PlainButton {
        id: toggle
        property string symbol
        property bool on: false
        property color tint: Theme.success
        property string title
        property string subtitle
        accessibleName: title + ", " + subtitle
        selected: on
        cornerRadius: 11
        height: toggleColumn.implicitHeight + 18
        Rectangle {
            anchors.fill: parent
            radius: 11
            color: Theme.card
            border.color: toggle.on ? Theme.withOpacity(toggle.tint, Theme.dark ? 0.36 : 0.28) : Theme.hairline
        }
        Column {
            id: toggleColumn
            x: 9
            y: 9
            width: toggle.width - 18
            spacing: 7
            Rectangle {
                width: 26; height: 26; radius: 13
                color: toggle.on ? toggle.tint : Theme.withOpacity(Theme.primaryText, Theme.dark ? 0.1 : 0.07)
                SymbolImage {
                    anchors.centerIn: parent
                    width: 14; height: 14
                    name: toggle.symbol
                    color: toggle.on ? Theme.inkOnAccent : Theme.secondaryLabel
                }
            }
            Column {
                width: parent.width
                spacing: 1
                Text {
                    width: parent.width
                    text: toggle.title
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 9
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "toggleSubtitle"
                    width: parent.width
                    text: toggle.subtitle
                    font.pixelSize: 10
                    color: toggle.on ? toggle.tint : Theme.secondaryLabel
                    elide: Text.ElideRight
                }
            }
        }
    }

    Column {
        id: content
        objectName: "popoverContent"
        x: 14
        y: 14
        width: 316
        spacing: 11

        // 1. The header with the serving switch.
        Rectangle {
            objectName: "headerCard"
            width: parent.width
            height: headerRow.implicitHeight + 22
            radius: 12
            color: Theme.card
            border.color: Theme.hairline
            Row {
                id: headerRow
                x: 11
                anchors.verticalCenter: parent.verticalCenter
                spacing: 11
                BrandSquircleIcon { size: 34; glowing: false; anchors.verticalCenter: parent.verticalCenter }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    width: 316 - 22 - 34 - 11 - 8 - 32 - 11
                    Text {
                        objectName: "hostName"
                        width: parent.width
                        text: Host.hostName
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.bold: true
                        color: Theme.primaryText
                        elide: Text.ElideRight
                    }
                    Row {
                        spacing: 5
                        width: parent.width
                        Rectangle {
                            objectName: "statusDot"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6; height: 6; radius: 3
                            color: window.statusColor
                        }
                        Text {
                            objectName: "headerSubtitle"
                            width: parent.width - 11
                            text: window.subtitle
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.caption
                            color: window.statusColor
                            elide: Text.ElideRight
                        }
                    }
                }
            }
            StudioSwitch {
                objectName: "servingSwitch"
                anchors.right: parent.right
                anchors.rightMargin: 11
                anchors.verticalCenter: parent.verticalCenter
                checked: Host.isServing
                tint: Theme.success
                accessibleName: Host.isServing ? "원격 접속 허용 끄기" : "원격 접속 허용 켜기"
                onToggled: window.act("servingSwitch")
            }
        }

        // 2. A newer release.
        PlainButton {
            objectName: "updateBanner"
            visible: window.updateVersion !== ""
            width: parent.width
            height: updateRow.implicitHeight + 16
            cornerRadius: 10
            accessibleName: "새 업데이트 v" + window.updateVersion
            onClicked: window.act("updateBanner")
            Rectangle { anchors.fill: parent; radius: 10; color: Theme.update }
            Row {
                id: updateRow
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 9
                Rectangle { width: 6; height: 6; radius: 3; color: Theme.inkOnUpdate; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "updateText"
                    text: "새 업데이트 v" + window.updateVersion
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.caption
                    font.bold: true
                    color: Theme.inkOnUpdate
                }
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text { text: "보기"; font.pixelSize: Theme.caption2; font.weight: Font.DemiBold; color: Theme.withOpacity(Theme.inkOnUpdate, 0.9) }
                SymbolImage { width: 7; height: 10; anchors.verticalCenter: parent.verticalCenter; name: "chevron.right"; color: Theme.withOpacity(Theme.inkOnUpdate, 0.9) }
            }
        }

        // 3. A device waits for the owner's approval.
        PlainButton {
            objectName: "approvalBanner"
            visible: Home.hasPendingDevice
            width: parent.width
            height: approvalRow.implicitHeight + 20
            cornerRadius: 11
            accessibleName: approvalTitle.text
            onClicked: window.act("approvalBanner")
            Rectangle {
                anchors.fill: parent
                radius: 11
                color: Theme.withOpacity(Theme.accent, Theme.dark ? 0.14 : 0.08)
                border.color: Theme.withOpacity(Theme.accent, 0.35)
            }
            Row {
                id: approvalRow
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 9
                SymbolImage { width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter; name: "person.badge.key.fill"; color: Theme.accent }
                Column {
                    spacing: 2
                    width: 316 - 20 - 16 - 9 - 20
                    Text {
                        id: approvalTitle
                        objectName: "approvalTitle"
                        width: parent.width
                        text: "‘" + Host.pendingName + "’ 연결 승인 요청"
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.caption
                        font.bold: true
                        color: Theme.primaryText
                        elide: Text.ElideRight
                    }
                    Text {
                        width: parent.width
                        text: "눌러서 내 기기인지 확인하고 승인하세요"
                        font.pixelSize: Theme.caption2
                        color: Theme.secondaryLabel
                        elide: Text.ElideRight
                    }
                }
            }
            SymbolImage { anchors.right: parent.right; anchors.rightMargin: 10; anchors.verticalCenter: parent.verticalCenter; width: 7; height: 10; name: "chevron.right"; color: Theme.accent }
        }

        // 4. The latest failure.
        Rectangle {
            objectName: "errorBanner"
            visible: Host.error !== ""
            width: parent.width
            height: errorRow.implicitHeight + 16
            radius: 10
            color: Theme.withOpacity(Theme.warning, Theme.dark ? 0.13 : 0.08)
            border.color: Theme.withOpacity(Theme.warning, 0.32)
            Accessible.role: Accessible.StaticText
            Accessible.name: Host.error
            Row {
                id: errorRow
                x: 10
                y: 8
                spacing: 8
                SymbolImage { y: 1; width: 12; height: 12; name: "exclamationmark.triangle.fill"; color: Theme.warning }
                Text {
                    objectName: "errorText"
                    width: 316 - 20 - 12 - 8
                    text: Host.error
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: Theme.caption2
                    color: Theme.primaryText
                }
            }
        }

        // 5. The session in progress.
        Rectangle {
            objectName: "sessionCard"
            visible: Host.activeName !== ""
            width: parent.width
            height: sessionRow.implicitHeight + 22
            radius: 12
            color: Theme.withOpacity(Theme.success, Theme.dark ? 0.11 : 0.06)
            border.color: Theme.withOpacity(Theme.success, 0.3)
            Row {
                id: sessionRow
                x: 11
                anchors.verticalCenter: parent.verticalCenter
                spacing: 9
                LivePulseDot {
                    objectName: "sessionDot"
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.success
                    isPulsing: true
                    size: 7
                }
                Column {
                    spacing: 2
                    width: 316 - 22 - 13 - 9 - 6 - disconnect.width
                    Text {
                        objectName: "activeName"
                        width: parent.width
                        text: Host.activeName
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.callout
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                        elide: Text.ElideRight
                    }
                    Text { text: Words.text("지금 {thisComputer}에 연결 중"); font.pixelSize: Theme.caption2; color: Theme.success }
                }
            }
            PlainButton {
                id: disconnect
                objectName: "disconnectButton"
                anchors.right: parent.right
                anchors.rightMargin: 11
                anchors.verticalCenter: parent.verticalCenter
                width: disconnectText.implicitWidth + 16
                height: disconnectText.implicitHeight + 8
                cornerRadius: 6
                accessibleName: "연결 끊기"
                onClicked: window.act("endSession")
                Rectangle {
                    anchors.fill: parent
                    radius: 6
                    color: Theme.card
                    border.color: Theme.hairline
                }
                Text {
                    id: disconnectText
                    anchors.centerIn: parent
                    text: "연결 끊기"
                    font.pixelSize: Theme.caption
                    color: "#d93a30"
                }
            }
        }

        // 6. Both ways in.
        Row {
            width: parent.width
            spacing: 8
            StatusTile {
                objectName: "localTile"
                width: (parent.width - 8) / 2
                symbol: "wifi"
                caption: "같은 네트워크"
                status: Host.localPathStatus
                onClicked: window.act("localTile")
            }
            StatusTile {
                objectName: "externalTile"
                width: (parent.width - 8) / 2
                symbol: "globe"
                caption: "외부 연결"
                status: Host.externalPathStatus
                onClicked: window.act("externalTile")
            }
        }

        // 7. Keep-awake, leading to its setting.
        PlainButton {
            objectName: "keepAwakeRow"
            width: parent.width
            height: keepAwakeText.implicitHeight + 8
            accessibleName: keepAwakeText.text + ", 설정"
            onClicked: window.act("keepAwakeRow")
            Row {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                SymbolImage { width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter; name: Host.keepAwake ? "bolt" : "moon"; color: Theme.accent }
                Text {
                    id: keepAwakeText
                    objectName: "keepAwakeText"
                    text: Host.keepAwake ? "화면 켜 두기 사용 중" : "화면 켜 두기 꺼짐"
                    font.pixelSize: Theme.caption
                    font.weight: Font.Medium
                    color: Theme.primaryText
                }
            }
            Text {
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: "설정"
                font.pixelSize: Theme.caption
                font.weight: Font.Medium
                color: Theme.accent
            }
        }

        // 8. Quick toggles.
        Row {
            width: parent.width
            spacing: 8
            QuickToggle {
                objectName: "controlTile"
                readonly property bool needsPermission: Host.allowControl && !Host.controlAllowed
                width: (parent.width - 16) / 3
                symbol: "keyboard"
                on: Host.allowControl
                tint: needsPermission ? Theme.warning : Theme.success
                title: "마우스·키보드"
                subtitle: needsPermission ? "권한 필요" : Host.allowControl ? "허용" : "꺼짐"
                onClicked: window.act("controlTile")
            }
            QuickToggle {
                objectName: "soundTile"
                width: (parent.width - 16) / 3
                symbol: Host.allowSystemAudio ? "speaker.wave.2.fill" : "speaker.slash.fill"
                on: Host.allowSystemAudio
                title: Words.text("{computer} 소리")
                subtitle: Host.allowSystemAudio ? "함께 듣기" : "꺼짐"
                onClicked: window.act("soundTile")
            }
            QuickToggle {
                objectName: "curtainTile"
                width: (parent.width - 16) / 3
                symbol: Host.allowCurtain ? "eye.slash.fill" : "eye"
                on: Host.allowCurtain
                title: "화면 가리기"
                subtitle: Host.curtainEnabled ? "가리는 중" : Host.allowCurtain ? "허용" : "꺼짐"
                onClicked: window.act("curtainTile")
            }
        }

        // 9. Permissions missing.
        PlainButton {
            objectName: "permissionWarning"
            visible: !Host.permissionsReady
            width: parent.width
            height: permissionRow.implicitHeight + 16
            cornerRadius: 10
            accessibleName: permissionText.text
            onClicked: window.act("permissionWarning")
            Rectangle {
                anchors.fill: parent
                radius: 10
                color: Theme.withOpacity(Theme.warning, Theme.dark ? 0.13 : 0.08)
                border.color: Theme.withOpacity(Theme.warning, 0.32)
            }
            Row {
                id: permissionRow
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                SymbolImage {
                    width: 12; height: 12
                    anchors.verticalCenter: parent.verticalCenter
                    name: Home.relaunchRequired ? "arrow.clockwise.circle.fill" : "exclamationmark.shield.fill"
                    color: Theme.warning
                }
                Text {
                    id: permissionText
                    objectName: "permissionText"
                    text: Home.relaunchRequired ? Words.text("{screenCapture}가 동작하지 않아 재시작 필요") : "권한 설정이 필요해요"
                    font.pixelSize: Theme.caption2
                    font.weight: Font.Medium
                    color: Theme.primaryText
                }
            }
            Text {
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: "확인"
                font.pixelSize: Theme.caption2
                font.weight: Font.DemiBold
                color: Theme.warning
            }
        }

        // 10. Add a device, the footer and the support row.
        Column {
            width: parent.width
            spacing: 8

            PlainButton {
                objectName: "addDeviceButton"
                width: parent.width
                height: addRow.implicitHeight + 16
                cornerRadius: 10
                available: Host.isServing
                accessibleName: "새 기기 추가"
                tooltip: Host.isServing ? "QR 코드로 새 기기를 등록합니다." : "먼저 접속 허용을 켜 주세요."
                onClicked: window.act("addDevice")
                Rectangle { anchors.fill: parent; radius: 10; color: Theme.accent }
                Row {
                    id: addRow
                    anchors.centerIn: parent
                    spacing: 7
                    SymbolImage { width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter; name: "qrcode"; color: Theme.inkOnAccent }
                    Text { text: "새 기기 추가"; font.pixelSize: Theme.callout; font.weight: Font.DemiBold; color: Theme.inkOnAccent }
                }
                SymbolImage {
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10; height: 10
                    name: "arrow.up.forward"
                    color: Theme.withOpacity(Theme.inkOnAccent, 0.85)
                }
            }

            Row {
                width: parent.width
                spacing: 8
                PlainButton {
                    objectName: "openWindowButton"
                    width: parent.width - 8 - quit.width
                    height: openRow.implicitHeight + 14
                    cornerRadius: 9
                    accessibleName: "Kestrune 열기"
                    onClicked: window.act("openWindow")
                    Rectangle { anchors.fill: parent; radius: 9; color: Theme.card; border.color: Theme.hairline }
                    Row {
                        id: openRow
                        anchors.centerIn: parent
                        spacing: 6
                        SymbolImage { width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter; name: "macwindow"; color: Theme.primaryText }
                        Text { text: "Kestrune 열기"; font.pixelSize: Theme.caption; font.weight: Font.Medium; color: Theme.primaryText }
                    }
                }
                PlainButton {
                    id: quit
                    objectName: "quitButton"
                    width: quitRow.implicitWidth + 26
                    height: quitRow.implicitHeight + 14
                    cornerRadius: 9
                    accessibleName: "종료"
                    onClicked: window.act("quit")
                    Rectangle { anchors.fill: parent; radius: 9; color: Theme.card; border.color: Theme.hairline }
                    Row {
                        id: quitRow
                        anchors.centerIn: parent
                        spacing: 6
                        SymbolImage { width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter; name: "power"; color: Theme.secondaryLabel }
                        Text { text: "종료"; font.pixelSize: Theme.caption; font.weight: Font.Medium; color: Theme.secondaryLabel }
                    }
                }
            }

            PlainButton {
                objectName: "supportRow"
                width: parent.width
                height: supportRow.implicitHeight + 12
                cornerRadius: 8
                accessibleName: "개선 요청 / 오류 문의"
                onClicked: window.act("support")
                Row {
                    id: supportRow
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    SymbolImage { width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter; name: "questionmark.bubble"; color: Theme.accent }
                    Text { text: "개선 요청 / 오류 문의"; font.pixelSize: Theme.caption; font.weight: Font.Medium; color: Theme.secondaryLabel }
                }
                SymbolImage { anchors.right: parent.right; anchors.rightMargin: 10; anchors.verticalCenter: parent.verticalCenter; width: 7; height: 10; name: "chevron.right"; color: Theme.withOpacity(Theme.secondaryLabel, 0.6) }
            }
        }
    }

    // Esc closes the popover, as it closes a menu.
    Shortcut {
        sequence: "Esc"
        onActivated: Popover.dismiss()
    }
}
