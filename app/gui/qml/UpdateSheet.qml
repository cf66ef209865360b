import QtQuick
import QtQuick.Layouts
import Kestrune.Native

// The update sheet: the installed version, the outcome of the latest check,
// the offered release and its download, the verified installer and why
// nothing is installed while a device is connected. Everything it shows comes
// from UpdateSheetModel; every button is one call of it.
Item {
    id: root
    objectName: "updateSheet"
    signal closeRequested()

    readonly property var m: UpdateSheetModel
    readonly property bool dark: Theme.dark
    readonly property color labelOnProminent: dark ? Qt.rgba(0.024, 0.075, 0.133, 1) : "white"

    implicitWidth: 472
    implicitHeight: column.implicitHeight + 44

    // A filled button in a tone (download, retry, open).
    component ProminentButton: Rectangle {
        id: button
        property string label
        property color tone: Theme.accent
        property bool enabledState: true
        signal clicked()
        Layout.fillWidth: true
        implicitHeight: 32
        radius: 7
        color: tone
        opacity: enabledState ? 1 : 0.45
        function press() { if (enabledState) clicked() }
        activeFocusOnTab: enabledState
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: press()
        Keys.onSpacePressed: press()
        Keys.onReturnPressed: press()
        Keys.onEnterPressed: press()
        Text {
            anchors.centerIn: parent
            text: button.label
            color: root.labelOnProminent
            font.pixelSize: Theme.callout
            font.weight: Font.DemiBold
        }
        MouseArea {
            anchors.fill: parent
            enabled: button.enabledState
            onClicked: button.clicked()
        }
        FocusRing {}
    }

    // An outlined button (re-check, close, cancel).
    component BorderedButton: Rectangle {
        id: bordered
        property string label
        property bool enabledState: true
        signal clicked()
        implicitWidth: caption.implicitWidth + 20
        implicitHeight: 24
        radius: 6
        color: Theme.card
        border.width: 1
        border.color: Theme.hairline
        opacity: enabledState ? 1 : 0.45
        function press() { if (enabledState) clicked() }
        activeFocusOnTab: enabledState
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: press()
        Keys.onSpacePressed: press()
        Keys.onReturnPressed: press()
        Keys.onEnterPressed: press()
        Text {
            id: caption
            anchors.centerIn: parent
            text: bordered.label
            color: Theme.primaryText
            font.pixelSize: Theme.callout
        }
        MouseArea {
            anchors.fill: parent
            enabled: bordered.enabledState
            onClicked: bordered.clicked()
        }
        FocusRing {}
    }

    // A box tinted by a tone.
    component TintedBox: Rectangle {
        property color tone: Theme.warning
        property real fillOpacity: 0.1
        property real borderOpacity: 0.32
        Layout.fillWidth: true
        radius: 10
        color: Theme.withOpacity(tone, fillOpacity)
        border.width: 1
        border.color: Theme.withOpacity(tone, borderOpacity)
    }

    component Hairline: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.hairline
    }

    component SessionBlock: TintedBox {
        objectName: "remoteSessionBlock"
        tone: Theme.warning
        fillOpacity: root.dark ? 0.14 : 0.09
        implicitHeight: sessionRow.implicitHeight + 20
        RowLayout {
            id: sessionRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8
            Rectangle { width: 12; height: 12; radius: 6; color: Theme.warning; Layout.alignment: Qt.AlignTop }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "지금 원격 연결이 진행 중이에요. 연결을 끊은 뒤에 업데이트를 다운로드하고 열 수 있어요."
                color: Theme.primaryText
                font.pixelSize: Theme.caption
            }
        }
    }

    component InstallerCard: TintedBox {
        objectName: "installerCard"
        tone: Theme.success
        fillOpacity: root.dark ? 0.11 : 0.06
        radius: 11
        implicitHeight: cardColumn.implicitHeight + 24
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 9
            RowLayout {
                spacing: 9
                Layout.fillWidth: true
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    width: 20; height: 20; radius: 6
                    color: Theme.success
                    SymbolImage { anchors.fill: parent; anchors.margins: 3; name: "checkmark"; color: root.labelOnProminent }
                }
                ColumnLayout {
                    spacing: 3
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: root.m.installer.title || ""
                        color: Theme.primaryText
                        font.pixelSize: Theme.callout
                        font.weight: Font.DemiBold
                    }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: root.m.installer.detail || ""
                        color: Theme.primaryText
                        font.pixelSize: Theme.caption
                    }
                    TintedBox {
                        objectName: "installerNotice"
                        visible: root.m.notice !== ""
                        fillOpacity: root.dark ? 0.13 : 0.08
                        implicitHeight: noticeText.implicitHeight + 16
                        Text {
                            id: noticeText
                            anchors.fill: parent
                            anchors.margins: 8
                            wrapMode: Text.Wrap
                            text: root.m.notice
                            color: Theme.primaryText
                            font.pixelSize: Theme.caption
                        }
                    }
                }
            }
            ProminentButton {
                objectName: "openInstallerButton"
                label: "설치 파일 열기"
                tone: Theme.success
                enabledState: !root.m.sessionActive
                onClicked: root.m.openInstaller()
            }
        }
    }

    component StatusCard: Rectangle {
        id: status
        property string headline
        property string detail
        property color tone: Theme.secondaryText
        property bool spinning: false
        property string symbol: ""
        Layout.fillWidth: true
        implicitHeight: statusColumn.implicitHeight + 44
        radius: 12
        color: Theme.subtleFill
        border.width: 1
        border.color: Theme.hairline
        ColumnLayout {
            id: statusColumn
            anchors.centerIn: parent
            width: parent.width - 32
            spacing: 12
            Item {
                objectName: "statusSymbol"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 32
                implicitHeight: 32
                SymbolImage {
                    anchors.fill: parent
                    visible: !status.spinning
                    name: status.symbol
                    color: status.tone
                }
                // Checking: an open arc that turns, so the motion shows.
                Canvas {
                    id: spinner
                    anchors.fill: parent
                    visible: status.spinning
                    property color tone: status.tone
                    onToneChanged: requestPaint()
                    onPaint: {
                        const context = getContext("2d")
                        context.reset()
                        context.lineWidth = 3
                        context.lineCap = "round"
                        context.strokeStyle = Qt.rgba(tone.r, tone.g, tone.b, 0.18)
                        context.beginPath()
                        context.arc(width / 2, height / 2, width / 2 - 1.5, 0, 2 * Math.PI)
                        context.stroke()
                        context.strokeStyle = tone
                        context.beginPath()
                        context.arc(width / 2, height / 2, width / 2 - 1.5, 0, 1.4 * Math.PI)
                        context.stroke()
                    }
                    RotationAnimation on rotation { running: spinner.visible; from: 0; to: 360; duration: 900; loops: Animation.Infinite }
                }
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: status.headline
                color: Theme.primaryText
                font.pixelSize: Theme.body
                font.weight: Font.DemiBold
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: status.detail
                color: Theme.secondaryText
                font.pixelSize: Theme.callout
            }
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.canvas
        radius: 12
    }

    ColumnLayout {
        id: column
        x: 22
        y: 22
        width: root.width - 44
        spacing: 18

        // Header.
        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            BrandSquircleIcon { size: 38; glowing: false }
            ColumnLayout {
                spacing: 2
                Text { text: "Kestrune 업데이트"; color: Theme.primaryText; font.pixelSize: 16; font.bold: true }
                Text { text: root.m.versionLine; color: Theme.secondaryText; font.pixelSize: Theme.caption }
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "closeSymbol"
                width: 18; height: 18; radius: 9
                color: Theme.withOpacity(Theme.secondaryText, 0.6)
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: "닫기"
                Accessible.onPressAction: root.closeRequested()
                Keys.onSpacePressed: root.closeRequested()
                Keys.onReturnPressed: root.closeRequested()
                Keys.onEnterPressed: root.closeRequested()
                Text { anchors.centerIn: parent; text: "×"; color: Theme.canvas; font.pixelSize: 13; font.bold: true }
                MouseArea { anchors.fill: parent; onClicked: root.closeRequested() }
                FocusRing {}
            }
        }

        Hairline {}

        // A: the offered release with its download.
        ColumnLayout {
            objectName: "releaseContent"
            visible: root.m.checkState === "available" || root.m.checkState === "deferred"
            Layout.fillWidth: true
            spacing: 14
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 3
                    RowLayout {
                        spacing: 8
                        Text { text: "새 버전 v" + (root.m.release.version || ""); color: Theme.primaryText; font.pixelSize: 16; font.bold: true }
                        Text { text: "빌드 " + (root.m.release.build || ""); color: Theme.secondaryText; font.pixelSize: Theme.caption }
                    }
                    Text { text: root.m.release.sizeLine || ""; color: Theme.secondaryText; font.pixelSize: Theme.caption }
                }
                Item { Layout.fillWidth: true }
                StudioStatusPill { title: "서명 검증됨"; color: Theme.success; isPulsing: false; systemImage: "checkmark" }
            }
            Rectangle {
                objectName: "releaseNotes"
                visible: (root.m.release.notes || "") !== ""
                Layout.fillWidth: true
                implicitHeight: Math.min(notesText.implicitHeight, 132) + 24 + 6 + notesHeading.implicitHeight
                radius: 11
                color: root.dark ? Qt.rgba(1, 1, 1, 0.05) : Qt.rgba(0.969, 0.973, 0.98, 1)
                border.width: 1
                border.color: Theme.hairline
                Column {
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 6
                    Text { id: notesHeading; text: "변경 사항"; color: Theme.primaryText; font.pixelSize: Theme.caption; font.weight: Font.DemiBold }
                    Flickable {
                        width: parent.width
                        height: Math.min(notesText.implicitHeight, 132)
                        contentHeight: notesText.implicitHeight
                        clip: true
                        Text {
                            id: notesText
                            width: parent.width
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            text: root.m.release.notes || ""
                            color: Theme.primaryText
                            font.pixelSize: Theme.callout
                        }
                    }
                }
            }
            SessionBlock { visible: root.m.sessionActive }

            ProminentButton {
                objectName: "downloadButton"
                visible: root.m.downloadState === "idle"
                label: "업데이트 다운로드 및 열기"
                tone: Theme.accent
                enabledState: !root.m.sessionActive
                onClicked: root.m.download()
            }
            Rectangle {
                objectName: "downloadProgress"
                visible: root.m.downloadState === "downloading"
                Layout.fillWidth: true
                implicitHeight: progressColumn.implicitHeight + 24
                color: "transparent"
                ColumnLayout {
                    id: progressColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: "안전한 HTTPS로 다운로드 중…"; color: Theme.primaryText; font.pixelSize: Theme.callout; font.weight: Font.Medium }
                        Item { Layout.fillWidth: true }
                        Text { objectName: "percentText"; text: root.m.percentText; color: Theme.accent; font.pixelSize: Theme.caption; font.weight: Font.DemiBold }
                    }
                    Rectangle {
                        objectName: "progressTrack"
                        Layout.fillWidth: true
                        implicitHeight: 6
                        radius: 3
                        color: Theme.withOpacity(Theme.accent, 0.18)
                        Rectangle {
                            objectName: "progressBar"
                            width: parent.width * root.m.progress
                            height: parent.height
                            radius: 3
                            color: Theme.accent
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "다운로드가 끝나면 SHA-256 무결성을 자동으로 검증해요."
                            color: Theme.secondaryText
                            font.pixelSize: Theme.caption2
                        }
                        BorderedButton { objectName: "cancelButton"; label: "취소"; onClicked: root.m.cancel() }
                    }
                }
            }
            RowLayout {
                objectName: "verifying"
                visible: root.m.downloadState === "verifying"
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 10
                Rectangle {
                    width: 16; height: 16; radius: 8; color: "transparent"
                    border.width: 2; border.color: Theme.accent
                    RotationAnimation on rotation { running: parent.visible; from: 0; to: 360; duration: 900; loops: Animation.Infinite }
                }
                ColumnLayout {
                    spacing: 2
                    Text { text: "설치 파일 무결성(SHA-256)을 검증하고 있어요…"; color: Theme.primaryText; font.pixelSize: Theme.callout; font.weight: Font.Medium }
                    Text { text: "서명된 해시와 일치하는 경우에만 설치 파일을 열어요."; color: Theme.secondaryText; font.pixelSize: Theme.caption2 }
                }
            }
            InstallerCard { visible: root.m.downloadState === "readyToInstall" }
            TintedBox {
                objectName: "downloadFailure"
                visible: root.m.downloadState === "failed"
                fillOpacity: root.dark ? 0.12 : 0.08
                borderOpacity: 0.35
                implicitHeight: failureColumn.implicitHeight + 24
                ColumnLayout {
                    id: failureColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    RowLayout {
                        spacing: 6
                        Layout.fillWidth: true
                        SymbolImage { width: 14; height: 14; name: "exclamationmark.triangle.fill"; color: Theme.warning }
                        Text { Layout.fillWidth: true; wrapMode: Text.Wrap; text: root.m.downloadFailure; color: Theme.primaryText; font.pixelSize: Theme.caption }
                    }
                    ProminentButton {
                        objectName: "retryButton"
                        label: "다시 다운로드 시도"
                        tone: Theme.accent
                        enabledState: !root.m.sessionActive
                        onClicked: root.m.download()
                    }
                }
            }
        }

        // B: a verified installer kept while no release is offered.
        ColumnLayout {
            objectName: "keptInstallerContent"
            visible: !(root.m.checkState === "available" || root.m.checkState === "deferred")
                     && root.m.downloadState === "readyToInstall"
            Layout.fillWidth: true
            spacing: 14
            TintedBox {
                objectName: "recheckFailedNotice"
                visible: root.m.checkState === "failed"
                fillOpacity: root.dark ? 0.13 : 0.08
                implicitHeight: recheckText.implicitHeight + 20
                Text {
                    id: recheckText
                    anchors.fill: parent
                    anchors.margins: 10
                    wrapMode: Text.Wrap
                    text: "업데이트 재확인에 실패했지만 검증을 마친 설치 파일을 계속 열 수 있어요. (" + root.m.checkFailure + ")"
                    color: Theme.primaryText
                    font.pixelSize: Theme.caption
                }
            }
            SessionBlock { visible: root.m.sessionActive }
            InstallerCard {}
        }

        // C: the outcome of the check.
        StatusCard {
            objectName: "statusCard"
            visible: !(root.m.checkState === "available" || root.m.checkState === "deferred")
                     && root.m.downloadState !== "readyToInstall"
            spinning: root.m.checkState === "checking"
            symbol: root.m.checkState === "failed" ? "exclamationmark.triangle.fill"
                  : root.m.checkState === "unconfigured" ? "info.circle.fill" : "checkmark.circle.fill"
            tone: root.m.checkState === "failed" ? Theme.warning
                : root.m.checkState === "unconfigured" ? Theme.secondaryText
                : root.m.checkState === "checking" ? Theme.accent : Theme.success
            headline: root.m.checkState === "failed" ? "업데이트를 확인하지 못했어요"
                    : root.m.checkState === "unconfigured" ? "자동 업데이트 주소가 설정되지 않았어요"
                    : root.m.checkState === "checking" ? "업데이트를 확인하고 있어요" : "최신 버전을 사용 중이에요"
            detail: root.m.checkState === "failed" ? root.m.checkFailure
                  : root.m.checkState === "unconfigured" ? "공식 다운로드 페이지에서 최신 설치 파일을 직접 받을 수 있어요."
                  : root.m.checkState === "checking" ? "서명된 최신 배포 정보를 안전하게 불러오는 중이에요." : root.m.upToDateText
        }

        Hairline {}

        // Footer.
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Text {
                objectName: "webDownloadLink"
                text: "웹에서 직접 다운로드"
                color: Theme.secondaryText
                font.pixelSize: Theme.caption
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: root.m.openDownloadPage()
                Keys.onSpacePressed: root.m.openDownloadPage()
                Keys.onReturnPressed: root.m.openDownloadPage()
                Keys.onEnterPressed: root.m.openDownloadPage()
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: root.m.openDownloadPage() }
                FocusRing { cornerRadius: 3 }
            }
            Item { Layout.fillWidth: true }
            BorderedButton {
                objectName: "recheckButton"
                label: "다시 확인"
                enabledState: root.m.recheckEnabled
                onClicked: root.m.recheck()
            }
            BorderedButton { objectName: "closeButton"; label: "닫기"; onClicked: root.closeRequested() }
        }
    }
}
