import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// "보안 · 권한": what this desktop lets the host do (see the screen, post
// input, keep its keys in the keyring), the capture check, and how the direct
// connection is protected. There is no system settings pane to open here: the
// actions read the state again and the rows say what is missing.
Item {
    id: root
    objectName: "securitySection"

    component Divider: Rectangle { width: parent ? parent.width : 0; height: 1; color: Theme.hairline }

    component PermissionRow: Column {
        id: row
        property string title
        property string detail
        property string rowState: "action" // "checking", "action", "granted"
        property string missing: ""
        signal action()
        width: parent ? parent.width : 0
        spacing: 8
        Item {
            width: parent.width
            height: Math.max(rowText.implicitHeight, 24)
            SymbolImage {
                id: rowSymbol
                anchors.verticalCenter: parent.verticalCenter
                width: 18; height: 18
                name: row.rowState === "granted" ? "checkmark.circle.fill" : "circle.dashed"
                color: row.rowState === "granted" ? Theme.success : Theme.warning
            }
            Column {
                id: rowText
                anchors.left: rowSymbol.right
                anchors.leftMargin: 12
                anchors.right: trailing.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text { width: parent.width; text: row.title; font.pixelSize: Theme.callout; font.weight: Font.DemiBold; color: Theme.primaryText }
                Text { width: parent.width; text: row.detail; wrapMode: Text.Wrap; font.pixelSize: Theme.caption; color: Theme.secondaryText }
            }
            Item {
                id: trailing
                objectName: "rowEnd"
                property string rowState: row.rowState
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: childrenRect.width
                height: childrenRect.height
                Row {
                    visible: row.rowState === "checking"
                    spacing: 6
                    BusyIndicator { width: 16; height: 16; running: parent.visible; anchors.verticalCenter: parent.verticalCenter }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: "확인 중"; font.pixelSize: Theme.caption; color: Theme.secondaryText }
                }
                Rectangle {
                    objectName: "rowAction"
                    visible: row.rowState === "action"
                    width: actionText.implicitWidth + 20
                    height: 22
                    radius: 6
                    color: Theme.accent
                    activeFocusOnTab: visible
                    Accessible.role: Accessible.Button
                    Accessible.name: actionText.text + " · " + row.title
                    Accessible.onPressAction: row.action()
                    Keys.onSpacePressed: row.action()
                    Keys.onReturnPressed: row.action()
                    Keys.onEnterPressed: row.action()
                    Text { id: actionText; anchors.centerIn: parent; text: "권한 설정"; font.pixelSize: Theme.caption; font.weight: Font.DemiBold; color: Theme.inkOnAccent }
                    MouseArea { anchors.fill: parent; enabled: parent.visible; cursorShape: Qt.PointingHandCursor; onClicked: row.action() }
                    FocusRing {}
                }
                Rectangle {
                    objectName: "rowGranted"
                    visible: row.rowState === "granted"
                    width: grantedText.implicitWidth + 20
                    height: grantedText.implicitHeight + 8
                    radius: height / 2
                    color: Theme.withOpacity(Theme.success, 0.11)
                    Text { id: grantedText; anchors.centerIn: parent; text: "허용됨"; font.pixelSize: Theme.caption; font.weight: Font.DemiBold; color: Theme.success }
                }
            }
        }
        // What this desktop lacks, where another system would open its settings.
        Text {
            objectName: "missingText"
            visible: row.rowState === "action" && row.missing !== ""
            x: 30
            width: parent.width - 30
            text: row.missing
            wrapMode: Text.Wrap
            font.pixelSize: Theme.caption
            color: Theme.warning
        }
    }

    component InfoRow: Row {
        property string symbol
        property string title
        property string detail
        width: parent ? parent.width : 0
        spacing: 11
        Rectangle {
            y: 1
            width: 24; height: 24; radius: 7
            color: Theme.subtleFill
            SymbolImage { anchors.centerIn: parent; width: 11; height: 11; name: parent.parent.symbol; color: Theme.accent }
        }
        Column {
            width: parent.width - 35
            spacing: 3
            Text { width: parent.width; text: parent.parent.title; font.pixelSize: Theme.callout; font.weight: Font.Medium; color: Theme.primaryText }
            Text { width: parent.width; text: parent.parent.detail; wrapMode: Text.Wrap; font.pixelSize: Theme.caption; color: Theme.secondaryText }
        }
    }

    readonly property bool ready: Host.permissionsReady

    Rectangle { anchors.fill: parent; color: Theme.canvas }

    StudioSectionHeader {
        id: header
        width: parent.width
        title: "보안 · 권한"
        subtitle: Words.text("원격 연결에 필요한 {os} 권한과 직접 연결 보안 상태를 확인해요")
    }

    FocusFollower { flickable: scroller }
    Flickable {
        id: scroller
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: cards.height + 48
        clip: true
        ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }

        Column {
            id: cards
            x: 28
            y: 24
            width: Math.min(880, scroller.width - 56)
            spacing: 18

            StudioCard {
                objectName: "permissionsCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                accentTint: root.ready ? "transparent" : Theme.warning
                Column {
                    width: parent.width
                    spacing: 14
                    Item {
                        width: parent.width
                        height: Math.max(permHeader.implicitHeight, permPill.height)
                        StudioPreferenceHeader {
                            id: permHeader
                            width: parent.width - permPill.width - 12
                            title: Words.text("{os} 권한")
                            subtitle: "화면을 보여주고 원격으로 조작하기 위해 필요한 시스템 권한"
                            systemImage: root.ready ? "checkmark.shield.fill" : "exclamationmark.shield.fill"
                            tint: root.ready ? Theme.success : Theme.warning
                        }
                        StudioStatusPill {
                            id: permPill
                            objectName: "permissionPill"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: implicitWidth; height: implicitHeight
                            title: SettingsPanels.pillTitle
                            color: Theme.tone(SettingsPanels.pillTone)
                        }
                    }
                    Divider {}
                    PermissionRow {
                        objectName: "screenRow"
                        title: Words.text("{screenCapture}")
                        detail: Words.text("{thisComputer} 화면을 등록한 iPhone·iPad로 보여주기 위해 필요해요 ({screenCaptureMeans})")
                        rowState: SettingsPanels.screenRow
                        missing: Host.screenAllowed ? "" : SettingsPanels.screenMissing
                        onAction: SettingsPanels.requestScreenRecording()
                    }
                    Rectangle {
                        objectName: "relaunchBox"
                        visible: SettingsPanels.relaunchMessage !== ""
                        width: parent.width
                        height: relaunchRow.implicitHeight + 24
                        radius: 10
                        color: Theme.withOpacity(Theme.warning, Theme.dark ? 0.13 : 0.08)
                        border.width: 1
                        border.color: Theme.withOpacity(Theme.warning, 0.32)
                        Row {
                            id: relaunchRow
                            x: 12; y: 12
                            width: parent.width - 24
                            spacing: 10
                            SymbolImage { y: 1; width: 14; height: 14; name: "arrow.clockwise.circle.fill"; color: Theme.warning }
                            Column {
                                width: parent.width - 24
                                spacing: 8
                                Text { objectName: "relaunchText"; width: parent.width; text: SettingsPanels.relaunchMessage; textFormat: Text.PlainText; wrapMode: Text.Wrap; font.pixelSize: Theme.caption; color: Theme.primaryText }
                                Button { text: "다시 확인"; font.pixelSize: Theme.caption; onClicked: SettingsPanels.probeScreenCapture() }
                            }
                        }
                    }
                    Divider {}
                    PermissionRow {
                        objectName: "controlRow"
                        title: Words.text("{inputControl}")
                        detail: Words.text("원격에서 마우스·키보드·Apple Pencil로 {thisComputer}를 조작할 때 필요해요 ({inputControlMeans})")
                        rowState: SettingsPanels.controlRow
                        missing: SettingsPanels.controlMissing
                        onAction: SettingsPanels.requestAccessibilityPermission()
                    }
                    Divider {}
                    PermissionRow {
                        objectName: "keyringRow"
                        title: SettingsPanels.keyringTitle
                        detail: SettingsPanels.keyringDetail
                        rowState: SettingsPanels.keyringRow
                        missing: SettingsPanels.keyringMissing
                        onAction: SettingsPanels.recheck()
                    }
                    Divider {}
                    Item {
                        width: parent.width
                        height: Math.max(footerText.implicitHeight, recheckButton.height)
                        Text {
                            id: footerText
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - recheckButton.width - 12
                            text: Words.text("{desktopSettings}에서 권한을 바꾼 뒤 반영되지 않으면 다시 확인을 눌러 주세요.")
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.caption
                            color: Theme.secondaryText
                        }
                        Button {
                            id: recheckButton
                            objectName: "recheckButton"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: "다시 확인"
                            font.pixelSize: Theme.caption
                            onClicked: SettingsPanels.recheck()
                        }
                    }
                }
            }

            StudioCard {
                objectName: "securityCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                Column {
                    width: parent.width
                    spacing: 14
                    StudioPreferenceHeader { width: parent.width; title: "종단간 직접 연결 안내"; subtitle: "계정이나 영상 중계 서버 없이 내 기기끼리만 안전하게 연결해요"; systemImage: "lock.shield.fill"; tint: Theme.success }
                    Divider {}
                    InfoRow { symbol: "arrow.left.arrow.right"; title: "화면·소리·입력 직접 암호화 전송"; detail: Words.text("{thisComputer}와 등록된 iPhone·iPad 사이에서 종단간 암호화로 직접 주고받으며 클라우드에 화면이나 입력 데이터가 저장되지 않아요.") }
                    InfoRow { symbol: "key.fill"; title: "기기별 암호화 키와 등록 해제"; detail: "같은 기기를 다시 등록했다면 새 연결을 확인하고 최초 등록 시각을 비교해 주세요. 내 기기에서 이전 항목의 ‘등록 해제’를 누르면 이전 키로 접속할 수 없어요." }
                    InfoRow { symbol: "qrcode"; title: "2분 만료 QR 코드 & 소유자 직접 승인"; detail: Words.text("새 기기 추가 시 2분 뒤 자동 만료되는 1회용 QR 코드를 사용하며, {thisComputer}에서 직접 승인해야만 등록돼요.") }
                }
            }
        }
    }
}
