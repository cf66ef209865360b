import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// The devices hub: serving on and off, the session, a waiting device and the
// last error, how the paths and permissions stand, the trusted devices with
// removal, adding a device, and the keep-awake reminder.
Item {
    id: root
    objectName: "devicesSection"

    property var deviceToRevoke: null // {id, message}, captured when asked
    property Item revokeAsker: null // the "등록 해제" that asked, to give the keyboard back to

    // One request, one invitation: the window's sheet controller decides.
    function startPairing() {
        Router.requestPairing()
    }

    component HubButton: Rectangle {
        id: hubButton
        property string label
        property string symbol: ""
        property color fill: Theme.accent
        property color ink: Theme.inkOnAccent
        property bool active: true
        property string help: ""
        property real sidePadding: 12
        signal clicked()
        implicitWidth: hubRow.implicitWidth + 2 * sidePadding
        implicitHeight: 36
        radius: 9
        color: fill
        // Reached with Tab and pressed with Space or Enter while it can act;
        // its help shows on hover whether or not it can.
        activeFocusOnTab: active
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.description: help
        Accessible.onPressAction: press()
        Keys.onSpacePressed: press()
        Keys.onReturnPressed: press()
        Keys.onEnterPressed: press()
        function press() { if (active) clicked() }
        ToolTip.visible: help !== "" && (hubMouse.containsMouse || activeFocus)
        ToolTip.text: help
        ToolTip.delay: 600
        Row {
            id: hubRow
            anchors.centerIn: parent
            spacing: 6
            SymbolImage { visible: hubButton.symbol !== ""; anchors.verticalCenter: parent.verticalCenter; width: 12; height: 12; name: hubButton.symbol; color: hubButton.ink }
            Text { anchors.verticalCenter: parent.verticalCenter; text: hubButton.label; font.pixelSize: Theme.callout; font.weight: Font.DemiBold; color: hubButton.ink }
        }
        MouseArea {
            id: hubMouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: hubButton.active ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: hubButton.press()
        }
        FocusRing {}
    }

    component SmallButton: Rectangle {
        id: small
        property string label
        property bool destructive: false
        signal clicked()
        implicitWidth: smallText.implicitWidth + 20
        implicitHeight: 22
        radius: 6
        color: Theme.dark ? Qt.rgba(1, 1, 1, 0.06) : "white"
        border.width: 1
        border.color: Theme.hairline
        // Hidden, Tab passes it by anyway; tied to its visibility, the flag
        // would be taken from a button that has the focus as it hides.
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: small.clicked()
        Keys.onSpacePressed: small.clicked()
        Keys.onReturnPressed: small.clicked()
        Keys.onEnterPressed: small.clicked()
        Text { id: smallText; anchors.centerIn: parent; text: small.label; font.pixelSize: Theme.caption; color: small.destructive ? "#d93a2b" : Theme.primaryText }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: small.clicked() }
        FocusRing {}
    }

    component AddDeviceButton: HubButton {
        objectName: "addDeviceButton"
        label: "새 기기 추가"
        symbol: "plus"
        active: Host.isServing
        fill: Host.isServing ? Theme.accent : (Theme.dark ? Qt.rgba(0.086, 0.094, 0.11, 1) : Qt.rgba(0.902, 0.925, 0.961, 1))
        ink: Host.isServing ? Theme.inkOnAccent : Theme.secondaryText
        help: DevicesHub.addDeviceHelp
        onClicked: root.startPairing()
    }

    component StatusRow: Item {
        id: statusRow
        property string title
        property string symbol
        property var status: ({title: "", detail: "", tone: "idle"})
        property string target
        property string hint
        width: parent ? parent.width : 0
        height: Math.max(statusHeader.implicitHeight, 20) + 34
        function open() { Router.selectedSection = statusRow.target }
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: title + " · " + status.title
        Accessible.description: hint
        Accessible.onPressAction: open()
        Keys.onSpacePressed: open()
        Keys.onReturnPressed: open()
        Keys.onEnterPressed: open()
        StudioPreferenceHeader {
            id: statusHeader
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 36 - statusTitle.implicitWidth - 12 - 12 - 10
            title: statusRow.title
            subtitle: statusRow.status.detail
            systemImage: statusRow.symbol
        }
        Text {
            id: statusTitle
            objectName: "statusTitle"
            anchors.right: chevron.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: statusRow.status.title
            font.pixelSize: Theme.callout
            font.weight: Font.DemiBold
            color: statusRow.status.tone === "idle" ? Theme.accent : Theme.tone(statusRow.status.tone)
        }
        SymbolImage {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 18
            anchors.verticalCenter: parent.verticalCenter
            width: 10; height: 10
            name: "chevron.right"
            color: Theme.secondaryText
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: statusRow.open() }
        FocusRing { anchors.margins: 2; cornerRadius: 10 }
    }

    Rectangle { anchors.fill: parent; color: Theme.canvas }

    StudioSectionHeader {
        id: header
        width: parent.width
        enabled: root.deviceToRevoke === null
        title: Words.text("{thisComputer}에 연결하기")
        subtitle: DevicesHub.headerSubtitle
        HubButton {
            objectName: "powerButton"
            label: DevicesHub.powerButtonTitle
            help: DevicesHub.powerButtonHelp
            implicitHeight: 38
            sidePadding: 16
            radius: 10
            onClicked: Host.isServing ? Host.stopServing() : Host.startServing()
        }
    }

    FocusFollower { flickable: scroller }
    Flickable {
        id: scroller
        objectName: "devicesScroll"
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: stack.height + 36
        clip: true
        enabled: root.deviceToRevoke === null
        // The bar stays on screen while the cards run past the window, so a
        // page cut off at its smallest size says there is more below.
        ScrollBar.vertical: ScrollBar {
            objectName: "devicesScrollBar"
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        Column {
            id: stack
            x: 28
            y: 12
            width: Math.min(880, scroller.width - 56)
            spacing: 18

            Rectangle {
                objectName: "sessionBanner"
                visible: Host.activeName !== ""
                width: parent.width
                height: sessionRow.implicitHeight + 24
                radius: 12
                color: Theme.withOpacity(Theme.success, Theme.dark ? 0.12 : 0.06)
                border.color: Theme.withOpacity(Theme.success, Theme.dark ? 0.34 : 0.26)
                Row {
                    id: sessionRow
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    LivePulseDot { anchors.verticalCenter: parent.verticalCenter; color: Theme.success; isPulsing: true; size: 7 }
                    Column {
                        spacing: 2
                        Text { text: DevicesHub.sessionBannerTitle; textFormat: Text.PlainText; font.pixelSize: Theme.callout; font.weight: Font.DemiBold; color: Theme.primaryText }
                        Text { text: Host.sessionSummary; font.pixelSize: Theme.caption; color: Theme.secondaryText }
                    }
                }
                SmallButton { anchors.right: parent.right; anchors.rightMargin: 14; anchors.verticalCenter: parent.verticalCenter; label: "연결 끊기"; destructive: true; onClicked: Host.endSession() }
            }

            Rectangle {
                objectName: "approvalBanner"
                visible: Host.pendingName !== ""
                width: parent.width
                height: approvalRow.implicitHeight + 24
                radius: 12
                color: Theme.withOpacity(Theme.accent, Theme.dark ? 0.12 : 0.06)
                border.color: Theme.withOpacity(Theme.accent, 0.3)
                Row {
                    id: approvalRow
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    SymbolImage { anchors.verticalCenter: parent.verticalCenter; width: 14; height: 14; name: "person.badge.key.fill"; color: Theme.accent }
                    Column {
                        spacing: 2
                        Text { text: DevicesHub.approvalBannerTitle; textFormat: Text.PlainText; font.pixelSize: Theme.callout; font.weight: Font.DemiBold; color: Theme.primaryText }
                        Text { text: "직접 확인한 내 기기인지 확인한 뒤 승인해 주세요"; font.pixelSize: Theme.caption; color: Theme.secondaryText }
                    }
                }
                HubButton {
                    objectName: "resumePairingButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    implicitHeight: 24
                    radius: 6
                    label: "승인 창 열기"
                    onClicked: Router.requestPairing()
                }
            }

            Rectangle {
                objectName: "errorBanner"
                visible: Host.error !== ""
                width: parent.width
                height: errorText.implicitHeight + 24
                radius: 12
                color: Theme.withOpacity(Theme.warning, Theme.dark ? 0.13 : 0.08)
                border.color: Theme.withOpacity(Theme.warning, 0.34)
                SymbolImage { x: 14; y: 13; width: 13; height: 13; name: "exclamationmark.triangle.fill"; color: Theme.warning }
                TextEdit {
                    id: errorText
                    objectName: "errorText"
                    x: 37
                    y: 12
                    width: parent.width - 51
                    text: Host.error
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: Theme.callout
                    color: Theme.primaryText
                }
            }

            StudioCard {
                objectName: "statusCard"
                width: parent.width
                padding: 0
                cornerRadius: 18
                Column {
                    width: parent.width
                    StatusRow { objectName: "localRow"; title: "같은 네트워크"; symbol: "wifi"; status: Host.localPathStatus; target: "diagnostics"; hint: "연결 진단 열기" }
                    Rectangle { x: 16; width: parent.width - 32; height: 1; color: Theme.hairline }
                    StatusRow { objectName: "externalRow"; title: "외부 연결"; symbol: "globe"; status: Host.externalPathStatus; target: "diagnostics"; hint: "연결 진단 열기" }
                    Rectangle { x: 16; width: parent.width - 32; height: 1; color: Theme.hairline }
                    StatusRow { objectName: "permissionRow"; title: Words.text("{screenCapture} 및 {inputControl}"); symbol: "desktopcomputer"; status: DevicesHub.permissionRow; target: "security"; hint: "보안 · 권한 열기" }
                }
            }

            Column {
                width: parent.width
                spacing: 12
                Item {
                    width: parent.width
                    height: Math.max(devicesTitle.implicitHeight, Host.devices.length > 0 ? 36 : 0)
                    Text {
                        id: devicesTitle
                        objectName: "devicesTitle"
                        anchors.verticalCenter: parent.verticalCenter
                        text: DevicesHub.trustedDevicesTitle
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                        Accessible.role: Accessible.Heading
                    }
                    Loader {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        active: Host.devices.length > 0
                        sourceComponent: AddDeviceButton {}
                    }
                }

                Flow {
                    id: grid
                    objectName: "deviceGrid"
                    visible: DevicesHub.cards.length > 0
                    width: parent.width
                    spacing: 14
                    readonly property int columns: Math.max(1, Math.floor((width + 14) / (210 + 14)))
                    readonly property real cellWidth: Math.min(280, (width - (columns - 1) * 14) / columns)
                    Repeater {
                        // Row by row: a device logging in changes its card in
                        // place, so the card under the keyboard focus stays.
                        model: DevicesHub.cardList
                        Rectangle {
                            id: card
                            required property string deviceId
                            required property string title
                            required property string subtitle
                            required property string symbol
                            required property bool inSession
                            required property string registeredAt
                            required property string lastConnectedAt
                            readonly property var modelData: ({id: deviceId, title: title, subtitle: subtitle, symbol: symbol,
                                                               inSession: inSession, registeredAt: registeredAt, lastConnectedAt: lastConnectedAt})
                            objectName: "deviceCard"
                            width: grid.cellWidth
                            height: Math.max(168, cardColumn.implicitHeight + 32)
                            radius: 14
                            color: Theme.card
                            border.width: 1
                            border.color: modelData.inSession ? Theme.withOpacity(Theme.success, Theme.dark ? 0.42 : 0.34) : Theme.hairline
                            Column {
                                id: cardColumn
                                x: 16; y: 16
                                width: parent.width - 32
                                spacing: 12
                                Item {
                                    width: parent.width
                                    height: 34
                                    Rectangle {
                                        width: 34; height: 34; radius: 9
                                        color: card.modelData.inSession ? Theme.withOpacity(Theme.success, Theme.dark ? 0.16 : 0.1) : Theme.subtleFill
                                        SymbolImage { anchors.centerIn: parent; width: 16; height: 16; name: card.modelData.symbol; color: card.modelData.inSession ? Theme.success : Theme.primaryText }
                                    }
                                    Rectangle {
                                        objectName: "cardPill"
                                        anchors.right: parent.right
                                        width: pillRow.implicitWidth + 16
                                        height: pillRow.implicitHeight + 8
                                        radius: height / 2
                                        readonly property color tone: card.modelData.inSession ? Theme.success : Theme.secondaryLabel
                                        color: Theme.withOpacity(tone, 0.1)
                                        Row {
                                            id: pillRow
                                            anchors.centerIn: parent
                                            spacing: 5
                                            Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 6; height: 6; radius: 3; color: parent.parent.tone }
                                            Text { objectName: "pillText"; text: card.modelData.inSession ? "연결 중" : "등록됨"; font.pixelSize: Theme.caption2; font.weight: Font.DemiBold; color: parent.parent.tone }
                                        }
                                    }
                                }
                                Column {
                                    width: parent.width
                                    spacing: 5
                                    Column {
                                        width: parent.width
                                        spacing: 2
                                        Text { objectName: "cardTitle"; width: parent.width; text: card.modelData.title; textFormat: Text.PlainText; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; font.pixelSize: Theme.callout; font.weight: Font.DemiBold; color: Theme.primaryText }
                                        Text { objectName: "cardSubtitle"; visible: card.modelData.subtitle !== ""; width: parent.width; text: card.modelData.subtitle; textFormat: Text.PlainText; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; font.pixelSize: Theme.caption; color: Theme.secondaryText }
                                    }
                                    Column {
                                        topPadding: 2
                                        spacing: 3
                                        Row {
                                            spacing: 8
                                            Text { width: 60; text: "최초 등록일"; font.pixelSize: Theme.caption2; color: Theme.secondaryText }
                                            Text { text: card.modelData.registeredAt; font.pixelSize: Theme.caption2; font.family: "monospace"; color: Theme.secondaryText }
                                        }
                                        Row {
                                            spacing: 8
                                            Text { width: 60; text: "최근 접속일"; font.pixelSize: Theme.caption2; color: Theme.secondaryText }
                                            Text { objectName: "lastConnected"; text: card.modelData.lastConnectedAt; font.pixelSize: Theme.caption2; font.family: "monospace"; color: Theme.secondaryText }
                                        }
                                    }
                                }
                                Item {
                                    width: parent.width
                                    height: 22
                                    SmallButton { objectName: "cardDisconnect"; visible: card.modelData.inSession; label: "연결 끊기"; onClicked: Host.endSession() }
                                    SmallButton {
                                        id: revokeButton
                                        objectName: "revokeButton"
                                        anchors.right: parent.right
                                        label: "등록 해제"
                                        destructive: true
                                        onClicked: {
                                            root.revokeAsker = revokeButton
                                            root.deviceToRevoke = {id: card.modelData.id, message: DevicesHub.removalMessage(card.modelData.id)}
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                StudioCard {
                    objectName: "emptyCard"
                    visible: Host.devices.length === 0
                    width: parent.width
                    padding: 22
                    cornerRadius: 18
                    Item {
                        width: parent.width
                        height: Math.max(emptyText.implicitHeight, 36)
                        Column {
                            id: emptyText
                            width: parent.width - emptyAdd.width - 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            Text { text: "아직 등록된 기기가 없어요"; font.pixelSize: Theme.body; font.weight: Font.DemiBold; color: Theme.primaryText }
                            Text { objectName: "emptyHint"; width: parent.width; text: DevicesHub.emptyHint; wrapMode: Text.Wrap; font.pixelSize: Theme.callout; color: Theme.secondaryText }
                        }
                        AddDeviceButton { id: emptyAdd; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
            }

            Item {
                objectName: "keepAwakeFooter"
                width: parent.width
                height: footerRow.implicitHeight + 10
                function open() { Router.selectedSection = "displayAudio" }
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: "설정"
                Accessible.description: Words.text("{computer} 자동 실행 및 절전 설정 열기")
                Accessible.onPressAction: open()
                Keys.onSpacePressed: open()
                Keys.onReturnPressed: open()
                Keys.onEnterPressed: open()
                Row {
                    id: footerRow
                    x: 6; y: 5
                    spacing: 10
                    SymbolImage { anchors.verticalCenter: parent.verticalCenter; width: 12; height: 12; name: Host.keepAwake ? "bolt" : "moon"; color: Theme.secondaryText }
                    Text {
                        objectName: "keepAwakeFooterText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: !Host.keepAwake ? Words.text("화면 켜 두기 꺼짐 · {computer}의 절전 설정 사용")
                              : App && App.trayAvailable ? Words.text("화면 켜 두기 사용 중 · {tray}에서 실행 중일 때도 적용")
                              : "화면 켜 두기 사용 중 · 창을 닫아도 적용"
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryText
                    }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: "설정"; font.pixelSize: Theme.callout; font.weight: Font.DemiBold; color: Theme.accent }
                }
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: parent.open() }
                FocusRing { cornerRadius: 6 }
            }
        }
    }

    // The removal question, over the page.
    // It takes the keyboard while it is up (Esc cancels, Tab moves between
    // its two buttons) and gives it back to the page when it goes.
    Rectangle {
        id: revokeDialog
        objectName: "revokeDialog"
        visible: root.deviceToRevoke !== null
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.3)
        // Only a question that was up gives the keyboard back: the page's
        // own start (hidden from the outset) leaves it where it is.
        property bool asked: false
        onVisibleChanged: {
            if (visible) {
                asked = true
                revokeCancel.forceActiveFocus()
            } else if (asked) {
                asked = false
                // Back to the "등록 해제" that asked, once the page is enabled
                // again; to the page when that card went with its device.
                Qt.callLater(() => {
                    const asker = root.revokeAsker
                    root.revokeAsker = null
                    if (asker && asker.visible) asker.forceActiveFocus(Qt.TabFocusReason)
                    else root.forceActiveFocus()
                })
            }
        }
        MouseArea { anchors.fill: parent; onClicked: root.deviceToRevoke = null }
        Keys.onEscapePressed: root.deviceToRevoke = null
        Rectangle {
            anchors.centerIn: parent
            width: 380
            height: dialogColumn.implicitHeight + 40
            radius: 12
            color: Theme.card
            border.color: Theme.hairline
            MouseArea { anchors.fill: parent }
            Column {
                id: dialogColumn
                x: 20; y: 20
                width: parent.width - 40
                spacing: 12
                Text { text: "이 기기의 등록을 해제할까요?"; width: parent.width; wrapMode: Text.Wrap; font.pixelSize: Theme.body + 1; font.bold: true; color: Theme.primaryText }
                Text {
                    objectName: "revokeMessage"
                    width: parent.width
                    text: root.deviceToRevoke ? root.deviceToRevoke.message : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.callout
                    color: Theme.secondaryText
                }
                Item {
                    width: parent.width
                    height: 26
                    SmallButton { id: revokeCancel; objectName: "revokeCancel"; label: "취소"; onClicked: root.deviceToRevoke = null }
                    SmallButton {
                        objectName: "revokeConfirm"
                        anchors.right: parent.right
                        label: "등록 해제"
                        destructive: true
                        onClicked: {
                            const id = root.deviceToRevoke.id
                            root.deviceToRevoke = null
                            DevicesHub.removeDevice(id)
                        }
                    }
                }
            }
        }
    }
}
