import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// "연결 진단": card by card, by which roads a registered device reaches this
// computer and what each road needs. Every state comes from the host model;
// the page keeps only its two pieces of view state.
Rectangle {
    id: root
    objectName: "diagnosticsSection"
    color: Theme.canvas

    property bool tailscaleGuideExpanded: false
    property bool copiedLocalAddress: false

    Diagnostics {
        id: diag
        dark: Theme.dark
    }

    // The page is built each time it is selected: that is when the Tailscale
    // state is read again (unless a Tailscale flow runs and reads it itself).
    Component.onCompleted: diag.refreshTailscale()

    component Divider: Rectangle {
        width: parent ? parent.width : 0
        height: 1
        color: Theme.hairline
    }

    component Panel: Rectangle {
        property real horizontalPadding: 10
        property real verticalPadding: 10
        default property alias content: holder.data
        width: parent ? parent.width : 0
        height: holder.childrenRect.height + 2 * verticalPadding
        Item {
            id: holder
            x: parent.horizontalPadding
            y: parent.verticalPadding
            width: parent.width - 2 * parent.horizontalPadding
            height: childrenRect.height
        }
    }

    component Selectable: TextEdit {
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        font.pixelSize: Theme.caption
        color: Theme.primaryText
    }

    component Caption: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.caption
        color: Theme.secondaryText
    }

    component PageButton: Button {
        id: button
        property string symbol: ""
        property bool prominent: false
        property color labelColour: Theme.primaryText
        font.pixelSize: Theme.callout
        contentItem: Row {
            spacing: 5
            SymbolImage {
                visible: button.symbol !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: 12
                height: 12
                name: button.symbol
                color: label.color
            }
            Text {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                textFormat: Text.PlainText
                font: button.font
                color: button.labelColour
            }
        }
        background: Rectangle {
            implicitHeight: 26
            radius: 6
            color: button.prominent ? Theme.accent
                                    : (button.down ? Theme.withOpacity(Theme.secondaryText, 0.22) : Theme.card)
            border.width: button.prominent ? 0 : 1
            border.color: Theme.withOpacity(Theme.secondaryText, 0.35)
            FocusRing { cornerRadius: 6; visible: button.visualFocus }
        }
        opacity: enabled ? 1 : 0.45
    }

    // The header row of cards 1 to 3: the card's title and, at its end, a pill.
    component HeaderRow: Item {
        id: headerRow
        property alias title: header.title
        property alias subtitle: header.subtitle
        property alias systemImage: header.systemImage
        property color tint: "transparent"
        property bool hasPill: true
        property string pillTitle
        property color pillColour: "transparent"
        property bool pillPulsing: false
        width: parent ? parent.width : 0
        height: Math.max(header.implicitHeight, pill.implicitHeight)
        StudioPreferenceHeader {
            id: header
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - (headerRow.hasPill ? pill.implicitWidth + 12 : 0)
            tint: headerRow.tint
        }
        StudioStatusPill {
            id: pill
            objectName: "pill"
            visible: headerRow.hasPill
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: implicitWidth
            height: implicitHeight
            title: headerRow.pillTitle
            color: headerRow.pillColour
            isPulsing: headerRow.pillPulsing
        }
    }

    StudioSectionHeader {
        id: sectionHeader
        width: parent.width
        title: "연결 진단"
        subtitle: "집 안 Wi-Fi 주소, 공유기 자동 포트 매핑, 집 밖 P2P 상태와 보조 연결을 확인해요"
    }

    FocusFollower { flickable: scroller }
    Flickable {
        id: scroller
        objectName: "diagnosticsScroller"
        anchors.top: sectionHeader.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: width
        contentHeight: cards.height + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

        Column {
            id: cards
            x: 28
            y: 24
            width: Math.min(880, root.width - 56)
            spacing: 18

            // 1. Same network.
            StudioCard {
                objectName: "localCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                Column {
                    width: parent.width
                    spacing: 14
                    HeaderRow {
                        objectName: "localHeader"
                        title: "같은 네트워크 (로컬 LAN)"
                        subtitle: "같은 공유기에 연결된 iPhone·iPad 직접 접속 주소"
                        systemImage: "wifi"
                        tint: diag.localPill.colour
                        pillTitle: diag.localPill.title
                        pillColour: diag.localPill.colour
                        pillPulsing: diag.localPill.pulsing
                    }
                    Divider {}
                    Item {
                        width: parent.width
                        height: Math.max(addressField.implicitHeight, copyButton.implicitHeight)
                        Text {
                            id: addressLabel
                            anchors.verticalCenter: parent.verticalCenter
                            text: "로컬 IP"
                            font.pixelSize: Theme.callout
                            font.weight: Font.Medium
                            color: Theme.primaryText
                        }
                        // The address reaches pairing and presence only when the
                        // owner has finished typing it, and only a valid one.
                        TextField {
                            id: addressField
                            objectName: "addressField"
                            anchors.left: addressLabel.right
                            anchors.leftMargin: 10
                            anchors.right: portText.left
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            placeholderText: "로컬 IP 또는 개인 VPN 주소"
                            font.family: "monospace"
                            font.pixelSize: Theme.callout
                            color: Theme.primaryText
                            Binding on text {
                                when: !addressField.activeFocus
                                value: Host.address
                                restoreMode: Binding.RestoreNone
                            }
                            onEditingFinished: {
                                if (!diag.commitAddress(text))
                                    text = Host.address
                            }
                        }
                        Selectable {
                            id: portText
                            objectName: "portText"
                            anchors.right: copyButton.left
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: "포트 " + Host.port
                            font.family: "monospace"
                            font.pixelSize: Theme.callout
                            color: Theme.secondaryText
                        }
                        PageButton {
                            id: copyButton
                            objectName: "copyAddressButton"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.copiedLocalAddress ? "복사됨" : "복사"
                            symbol: root.copiedLocalAddress ? "checkmark" : "doc.on.doc"
                            font.pixelSize: Theme.caption
                            enabled: Host.address.length > 0
                            onClicked: root.copiedLocalAddress = diag.copyLocalAddress()
                        }
                    }
                    Panel {
                        objectName: "sessionLine"
                        visible: Host.activeName !== "" && Host.activeRoute === "local"
                        horizontalPadding: 10
                        verticalPadding: 7
                        radius: 9
                        color: diag.subtleFillColour
                        Row {
                            spacing: 8
                            LivePulseDot {
                                anchors.verticalCenter: parent.verticalCenter
                                color: diag.successColour
                                isPulsing: true
                                size: 6
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "현재 세션: " + Host.activeName
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.caption
                                font.weight: Font.DemiBold
                                color: Theme.primaryText
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                visible: Host.sessionSummary !== ""
                                text: "· " + Host.sessionSummary
                                textFormat: Text.PlainText
                                font.family: "monospace"
                                font.pixelSize: Theme.caption
                                color: Theme.secondaryText
                            }
                        }
                    }
                }
            }

            // 2. Router port mapping.
            StudioCard {
                objectName: "mappingCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                Column {
                    width: parent.width
                    spacing: 14
                    HeaderRow {
                        objectName: "mappingHeader"
                        title: "공유기 자동 포트 매핑 (NAT-PMP · UPnP)"
                        subtitle: "공유기 지원 시 신뢰 기기용 TCP 포트를 자동으로 매핑해요"
                        systemImage: "network"
                        tint: diag.mappingColour
                        pillTitle: diag.mappingPill.title
                        pillColour: diag.mappingPill.colour
                        pillPulsing: diag.mappingPill.pulsing
                    }
                    Divider {}
                    StudioToggleRow {
                        objectName: "mappingToggle"
                        width: parent.width
                        title: "공유기 자동 포트 매핑 사용 (NAT-PMP · PCP · UPnP)"
                        detail: Host.externalMappingLabel
                        isOn: Host.autoExternalEnabled
                        switchTint: diag.successColour
                        onToggled: (wanted) => Host.autoExternalEnabled = wanted
                    }
                    Panel {
                        objectName: "mappedRow"
                        visible: diag.mappingRow === "mapped"
                        radius: 10
                        color: Theme.withOpacity(diag.successColour, Theme.dark ? 0.12 : 0.07)
                        Item {
                            width: parent.width
                            height: Math.max(mappedText.implicitHeight, 14)
                            SymbolImage {
                                id: mappedSymbol
                                anchors.verticalCenter: parent.verticalCenter
                                width: 13
                                height: 13
                                name: "checkmark.circle.fill"
                                color: diag.successColour
                            }
                            Selectable {
                                id: mappedText
                                objectName: "mappedEndpoint"
                                anchors.left: mappedSymbol.right
                                anchors.leftMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                text: "매핑 주소: " + diag.mappedEndpoint
                                font.family: "monospace"
                            }
                            Text {
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: "실제 외부망 검증 필요"
                                font.pixelSize: Theme.caption2
                                color: Theme.secondaryText
                            }
                        }
                    }
                    Panel {
                        objectName: "unavailableRow"
                        visible: diag.mappingRow === "unavailable"
                        radius: 10
                        color: Theme.withOpacity(diag.warningColour, Theme.dark ? 0.12 : 0.08)
                        Item {
                            width: parent.width
                            height: unavailableText.implicitHeight
                            SymbolImage {
                                id: unavailableSymbol
                                y: 1
                                width: 13
                                height: 13
                                name: "info.circle.fill"
                                color: diag.warningColour
                            }
                            Caption {
                                id: unavailableText
                                objectName: "mappingMessage"
                                anchors.left: unavailableSymbol.right
                                anchors.leftMargin: 8
                                anchors.right: parent.right
                                text: diag.mappingMessage
                            }
                        }
                    }
                    Panel {
                        objectName: "portNote"
                        radius: 10
                        color: diag.subtleFillColour
                        Item {
                            width: parent.width
                            height: portNote.implicitHeight
                            SymbolImage {
                                id: lockSymbol
                                y: 2
                                width: Theme.caption
                                height: Theme.caption
                                name: "lock.shield.fill"
                                color: diag.accentColour
                            }
                            Caption {
                                id: portNote
                                anchors.left: lockSymbol.right
                                anchors.leftMargin: 8
                                anchors.right: parent.right
                                text: "신뢰한 기기의 TCP 연결 포트(" + Host.port + ")만 공유기에 요청하며 QR 임시 포트는 절대 열지 않습니다. 공유기·통신사 이중 NAT 환경에서는 사용할 수 없을 수 있으며, 실제 외부 접속은 별도 확인이 필요합니다."
                            }
                        }
                    }
                }
            }

            // 3. P2P through STUN and encrypted signaling.
            StudioCard {
                objectName: "p2pCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                Column {
                    width: parent.width
                    spacing: 12
                    HeaderRow {
                        objectName: "p2pHeader"
                        title: "집 밖 P2P · STUN · 암호화 시그널링"
                        subtitle: Host.signalingStatusLabel
                        systemImage: "point.3.connected.trianglepath.dotted"
                        tint: diag.p2pColour
                        hasPill: !!diag.natPill
                        pillTitle: diag.natPill ? diag.natPill.title : ""
                        pillColour: diag.natPill ? diag.natPill.colour : "transparent"
                        pillPulsing: false
                    }
                    Panel {
                        objectName: "signalingRow"
                        visible: diag.signalingURL !== ""
                        horizontalPadding: 10
                        verticalPadding: 7
                        radius: 9
                        color: diag.subtleFillColour
                        Row {
                            spacing: 6
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "시그널링 엔드포인트"
                                font.pixelSize: Theme.caption
                                color: Theme.secondaryText
                            }
                            Selectable {
                                anchors.verticalCenter: parent.verticalCenter
                                text: diag.signalingURL
                                font.family: "monospace"
                            }
                        }
                    }
                    Caption {
                        width: parent.width
                        text: "별도 VPN 없이 STUN과 Zero-Knowledge 암호화 시그널링으로 P2P UDP 직접 연결을 시도합니다. 영상과 소리는 클라우드 중계 서버를 거치지 않으며, 엄격한 대칭형 NAT나 UDP 차단 방화벽에서는 아래 수동 외부 주소 또는 Tailscale 보조 연결이 필요합니다."
                    }
                }
            }

            // 4. Manual external address.
            StudioCard {
                objectName: "manualCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                Column {
                    width: parent.width
                    spacing: 14
                    StudioPreferenceHeader {
                        width: parent.width
                        title: "수동 외부 주소"
                        subtitle: "직접 설정한 포트포워딩, 도메인 또는 개인 VPN 주소"
                        systemImage: "globe"
                        tint: diag.accentColour
                    }
                    Divider {}
                    // The fields reach the model when the owner has finished
                    // typing (and before a save); the model judges them on save.
                    Item {
                        width: parent.width
                        height: Math.max(hostField.implicitHeight, saveButton.implicitHeight)
                        TextField {
                            id: hostField
                            objectName: "externalHostField"
                            anchors.left: parent.left
                            anchors.right: portField.left
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            placeholderText: "공인 IP · 도메인 · 개인 VPN 주소"
                            font.pixelSize: Theme.callout
                            color: Theme.primaryText
                            Binding on text {
                                when: !hostField.activeFocus
                                value: Host.externalHost
                                restoreMode: Binding.RestoreNone
                            }
                            onEditingFinished: diag.commitExternalHost(text)
                        }
                        TextField {
                            id: portField
                            objectName: "externalPortField"
                            anchors.right: saveButton.left
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: 84
                            placeholderText: "포트"
                            font.pixelSize: Theme.callout
                            color: Theme.primaryText
                            Binding on text {
                                when: !portField.activeFocus
                                value: Host.externalPort
                                restoreMode: Binding.RestoreNone
                            }
                            onEditingFinished: diag.commitExternalPort(text)
                        }
                        PageButton {
                            id: saveButton
                            objectName: "saveExternalButton"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: "주소 저장"
                            onClicked: {
                                diag.commitExternalHost(hostField.text)
                                diag.commitExternalPort(portField.text)
                                diag.saveManualExternalEndpoint()
                            }
                        }
                    }
                    Text {
                        objectName: "externalStatusLine"
                        visible: diag.externalStatus !== ""
                        width: parent.width
                        text: diag.externalStatus
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.caption
                        color: diag.accentColour
                    }
                    Selectable {
                        objectName: "savedExternalLine"
                        visible: diag.externalEndpoint !== ""
                        text: "저장된 외부 주소: " + diag.externalEndpoint
                        font.family: "monospace"
                        color: Theme.secondaryText
                    }
                    Caption {
                        width: parent.width
                        text: Words.text("공유기 수동 포트포워딩 시 외부 TCP 포트를 {thisComputer}의 TCP ") + Host.port + "으로 연결하세요. QR 임시 포트는 열지 마세요."
                    }
                }
            }

            // 5. Tailscale.
            StudioCard {
                objectName: "tailscaleCard"
                width: parent.width
                padding: 18
                cornerRadius: 14
                Column {
                    width: parent.width
                    spacing: 14
                    StudioPreferenceHeader {
                        width: parent.width
                        title: "Tailscale 보조 연결 (선택 사항)"
                        subtitle: "엄격한 대칭형 NAT나 UDP 차단 회사·공공 방화벽에서 사용하는 보조 경로"
                        systemImage: "network.badge.shield.half.filled"
                        tint: diag.accentColour
                    }
                    Divider {}
                    Row {
                        spacing: 8
                        PageButton {
                            objectName: "tailscaleEnableButton"
                            text: "Tailscale 주소 적용 및 대기 시작"
                            enabled: diag.applyAndWaitEnabled
                            onClicked: diag.enableExternalAccess()
                        }
                        PageButton {
                            objectName: "tailscaleOpenButton"
                            text: "Tailscale 열기"
                            onClicked: diag.openTailscale()
                        }
                        PageButton {
                            objectName: "tailscaleRefreshButton"
                            text: "새로고침"
                            enabled: diag.refreshEnabled
                            onClicked: diag.refreshTailscale()
                        }
                        BusyIndicator {
                            objectName: "tailscaleCheckingIndicator"
                            visible: diag.showsCheckingIndicator
                            running: visible
                            width: 18
                            height: 18
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Row {
                        objectName: "tailscaleEnablingRow"
                        visible: diag.showsEnablingIndicator
                        spacing: 8
                        BusyIndicator {
                            running: parent.visible
                            width: 18
                            height: 18
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Tailscale 주소를 준비하고 있습니다…"
                            font.pixelSize: Theme.callout
                            color: Theme.primaryText
                        }
                    }
                    Text {
                        objectName: "tailscaleActionMessage"
                        visible: diag.tailscaleActionMessage !== ""
                        width: parent.width
                        text: diag.tailscaleActionMessage
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryText
                    }
                    Text {
                        objectName: "tailscaleStateText"
                        width: parent.width
                        text: diag.tailscaleStateText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryText
                    }
                    Row {
                        visible: diag.tailscaleCheckedAt !== ""
                        spacing: 4
                        Caption { text: "마지막 확인" }
                        Caption { text: diag.tailscaleCheckedAt }
                    }
                    Rectangle {
                        objectName: "tailscaleAddressRow"
                        visible: diag.showsAddressRow
                        width: addressRow.implicitWidth + 24
                        height: addressRow.implicitHeight + 16
                        radius: 10
                        color: diag.subtleFillColour
                        Row {
                            id: addressRow
                            x: 12
                            y: 8
                            spacing: 16
                            Selectable {
                                objectName: "tailscaleIP"
                                text: "IP: " + diag.tailscaleAddress
                                font.family: "monospace"
                                font.pixelSize: Theme.callout
                            }
                            Selectable {
                                text: "포트: " + Host.port
                                font.family: "monospace"
                                font.pixelSize: Theme.callout
                            }
                        }
                    }
                    Row {
                        spacing: 10
                        enabled: diag.addressActionsEnabled
                        PageButton {
                            objectName: "tailscaleCopyButton"
                            text: "IP만 복사"
                            onClicked: diag.copyTailscaleAddress()
                        }
                        PageButton {
                            objectName: "tailscaleApplyButton"
                            text: "집 밖 주소로 적용"
                            prominent: true
                            labelColour: diag.inkOnAccentColour
                            onClicked: diag.applyTailscaleAddress()
                        }
                    }
                    Selectable {
                        objectName: "tailscaleSavedLine"
                        visible: diag.externalEndpoint !== ""
                        text: "저장된 보조 외부 주소: " + diag.externalEndpoint
                        font.family: "monospace"
                        color: diag.accentColour
                    }
                    Column {
                        width: parent.width
                        spacing: 0
                        MouseArea {
                            objectName: "tailscaleGuideToggle"
                            width: guideTitle.implicitWidth + 20
                            height: guideTitle.implicitHeight + 4
                            cursorShape: Qt.PointingHandCursor
                            activeFocusOnTab: true
                            Accessible.role: Accessible.Button
                            Accessible.name: guideTitle.text
                            Accessible.onPressAction: root.tailscaleGuideExpanded = !root.tailscaleGuideExpanded
                            Keys.onSpacePressed: root.tailscaleGuideExpanded = !root.tailscaleGuideExpanded
                            Keys.onReturnPressed: root.tailscaleGuideExpanded = !root.tailscaleGuideExpanded
                            Keys.onEnterPressed: root.tailscaleGuideExpanded = !root.tailscaleGuideExpanded
                            onClicked: root.tailscaleGuideExpanded = !root.tailscaleGuideExpanded
                            FocusRing { cornerRadius: 4 }
                            SymbolImage {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 10
                                height: 10
                                name: "chevron.right"
                                color: Theme.secondaryText
                                rotation: root.tailscaleGuideExpanded ? 90 : 0
                            }
                            Text {
                                id: guideTitle
                                x: 16
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Tailscale 설정 안내"
                                font.pixelSize: Theme.callout
                                color: Theme.primaryText
                            }
                        }
                        Column {
                            objectName: "tailscaleGuide"
                            visible: root.tailscaleGuideExpanded
                            width: parent.width
                            topPadding: 8
                            spacing: 8
                            Caption {
                                width: parent.width
                                text: Words.text("{computer}와 iPad의 Tailscale에서 같은 네트워크에 직접 로그인하세요. 이미 로그인한 {computer}의 연결만 활성화하며, iPad VPN 설정은 직접 선택합니다.")
                            }
                            Caption {
                                width: parent.width
                                text: "새 기기는 집에서 같은 Wi-Fi로 QR을 등록하세요. 먼저 위 주소를 적용하면 새 QR에 보조 주소도 저장됩니다."
                            }
                            Text {
                                objectName: "tailscaleGuideLink"
                                text: "iPad 자동 연결 설정"
                                font.pixelSize: Theme.caption
                                font.underline: guideLinkArea.containsMouse
                                color: diag.accentColour
                                activeFocusOnTab: true
                                Accessible.role: Accessible.Link
                                Accessible.name: text
                                Accessible.onPressAction: diag.openTailscaleGuide()
                                Keys.onSpacePressed: diag.openTailscaleGuide()
                                Keys.onReturnPressed: diag.openTailscaleGuide()
                                Keys.onEnterPressed: diag.openTailscaleGuide()
                                FocusRing { cornerRadius: 3 }
                                MouseArea {
                                    id: guideLinkArea
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: diag.openTailscaleGuide()
                                }
                            }
                            Caption {
                                width: parent.width
                                text: "외출 전 iPad에서 실제 외부 연결을 점검하세요."
                            }
                        }
                    }
                }
            }
        }
    }
}
