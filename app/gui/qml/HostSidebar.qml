import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// The main window's sidebar: the brand, one row per section with its waiting
// device and permission dots and the device count, and at the bottom the
// support row and the version with the update control.
Item {
    id: root
    objectName: "sidebar"

    readonly property var sections: [
        { id: "devices", symbol: "desktopcomputer", title: "내 기기" },
        { id: "displayAudio", symbol: "slider.horizontal.3", title: "화면 · 소리" },
        { id: "security", symbol: "lock", title: "보안 · 권한" },
        { id: "diagnostics", symbol: "network", title: "연결 진단" }
    ]
    readonly property int deviceCount: Host.devices.length

    function dotColor(section) {
        if (section === "devices" && Home.hasPendingDevice) return Theme.accent
        if (section === "security" && !Host.permissionsReady) return Theme.warning
        return "transparent"
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.sidebar
    }

    Column {
        id: top
        x: 16
        y: 56
        width: root.width - 32
        spacing: 18

        // The brand.
        Row {
            x: 4
            spacing: 10
            BrandSquircleIcon { size: 36; glowing: false; anchors.verticalCenter: parent.verticalCenter }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Kestrune"
                font.pixelSize: 17
                font.bold: true
                color: Theme.primaryText
            }
        }

        // The sections, with the selection sliding between them.
        Item {
            id: list
            width: parent.width
            height: rows.height

            Rectangle {
                id: highlight
                objectName: "selectionHighlight"
                width: list.width
                height: 48
                radius: 9
                color: Theme.accentSoft
                y: {
                    for (let i = 0; i < root.sections.length; ++i)
                        if (root.sections[i].id === Router.selectedSection) return i * (48 + 4)
                    return 0
                }
                Behavior on y { NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }
            }

            Column {
                id: rows
                width: parent.width
                spacing: 4
                Repeater {
                    model: root.sections
                    PlainButton {
                        id: row
                        required property var modelData
                        readonly property bool isSelected: Router.selectedSection === modelData.id
                        objectName: "sectionRow_" + modelData.id
                        width: rows.width
                        height: 48
                        cornerRadius: 9
                        selected: isSelected
                        accessibleName: modelData.title
                        onClicked: Home.selectSection(modelData.id)

                        Row {
                            x: 14
                            width: row.width - 28
                            height: row.height
                            spacing: 9
                            Item {
                                width: 18
                                height: 15
                                anchors.verticalCenter: parent.verticalCenter
                                SymbolImage {
                                    anchors.centerIn: parent
                                    width: 15
                                    height: 15
                                    name: row.modelData.symbol
                                    color: Theme.accent
                                }
                            }
                            Text {
                                id: title
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.title
                                font.pixelSize: Theme.body
                                font.weight: row.isSelected ? Font.Bold : Font.Medium
                                color: Theme.primaryText
                                elide: Text.ElideRight
                            }
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 9
                            Rectangle {
                                objectName: row.modelData.id + "Dot"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 7
                                height: 7
                                radius: 3.5
                                color: root.dotColor(row.modelData.id)
                                visible: color.a > 0
                            }
                            Rectangle {
                                objectName: row.modelData.id + "Count"
                                visible: row.modelData.id === "devices" && root.deviceCount >= 1
                                anchors.verticalCenter: parent.verticalCenter
                                width: countText.implicitWidth + 12
                                height: countText.implicitHeight + 4
                                radius: height / 2
                                color: Theme.withOpacity(Theme.primaryText, Theme.dark ? 0.1 : 0.06)
                                Text {
                                    id: countText
                                    anchors.centerIn: parent
                                    text: root.deviceCount
                                    font.pixelSize: Theme.caption2
                                    font.weight: Font.DemiBold
                                    color: row.isSelected ? Theme.primaryText : Theme.secondaryLabel
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // The footer, at the bottom of the column.
    Column {
        x: 16
        width: root.width - 32
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 22
        spacing: 10

        Rectangle { width: parent.width; height: 1; color: Theme.hairline }

        PlainButton {
            id: support
            objectName: "supportRow"
            width: parent.width
            height: supportRow.implicitHeight + 14
            cornerRadius: 8
            accessibleName: "개선 요청 / 오류 문의"
            tooltip: "개선 요청이나 오류 문의를 작성합니다."
            onClicked: Home.requestSupportSheet()
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: Theme.subtleFill
                border.color: Theme.hairline
            }
            Row {
                id: supportRow
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                SymbolImage { width: 18; height: 13; anchors.verticalCenter: parent.verticalCenter; name: "questionmark.bubble"; color: Theme.accent }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "개선 요청 / 오류 문의"
                    font.pixelSize: Theme.caption
                    font.weight: Font.Medium
                    color: Theme.primaryText
                }
            }
            SymbolImage {
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 10
                name: "chevron.right"
                color: Theme.secondaryLabel
            }
        }

        // The version and the update control.
        Item {
            x: 4
            width: parent.width - 8
            height: 22
            Text {
                objectName: "versionText"
                anchors.verticalCenter: parent.verticalCenter
                text: Home ? Home.versionText : ""
                font.pixelSize: Theme.caption
                color: Theme.secondaryLabel
            }
            // Only the control that applies is visible; the row keeps it at the right edge.
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter

                PlainButton {
                    id: badge
                    objectName: "updateBadge"
                    visible: Host.hasUpdateToShow
                    width: badgeRow.implicitWidth + 16
                    height: badgeRow.implicitHeight + 8
                    cornerRadius: height / 2
                    accessibleName: "새 업데이트 있음. 눌러서 업데이트 창 열기"
                    tooltip: Words.text("새 {computer} 앱 업데이트가 있습니다. 눌러서 자세히 확인하세요.")
                    onClicked: Home.showUpdateSheet = true
                    Rectangle { anchors.fill: parent; radius: height / 2; color: Theme.update }
                    Row {
                        id: badgeRow
                        anchors.centerIn: parent
                        spacing: 5
                        BusyIndicator {
                            objectName: "updateBadgeSpinner"
                            visible: Home.updateDownloadBusy
                            running: visible
                            width: 12
                            height: 12
                            padding: 0
                            anchors.verticalCenter: parent.verticalCenter
                            palette.dark: Theme.inkOnUpdate
                        }
                        Rectangle {
                            visible: !Home.updateDownloadBusy
                            width: 5; height: 5; radius: 2.5
                            anchors.verticalCenter: parent.verticalCenter
                            color: Theme.inkOnUpdate
                        }
                        Text {
                            text: "업데이트"
                            font.pixelSize: Theme.caption2
                            font.bold: true
                            color: Theme.inkOnUpdate
                        }
                    }
                }
                Row {
                    objectName: "updateChecking"
                    visible: !Host.hasUpdateToShow && Home.updateStateName === "checking"
                    spacing: 5
                    BusyIndicator {
                        running: parent.visible
                        width: 12
                        height: 12
                        padding: 0
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: "확인 중"
                        font.pixelSize: Theme.caption2
                        color: Theme.secondaryLabel
                    }
                }
                PlainButton {
                    id: footerButton
                    objectName: "updateFooterButton"
                    readonly property bool upToDate: Home.updateStateName === "upToDate"
                    visible: !Host.hasUpdateToShow && Home.updateStateName !== "checking"
                    width: footerLabel.implicitWidth + 12
                    height: footerLabel.implicitHeight + 6
                    cornerRadius: height / 2
                    accessibleName: footerLabel.text
                    tooltip: upToDate ? "업데이트 상태를 확인합니다." : "업데이트 확인 창을 엽니다."
                    onClicked: Home.showUpdateSheet = true
                    Text {
                        id: footerLabel
                        anchors.centerIn: parent
                        text: footerButton.upToDate ? "최신 버전" : "업데이트 확인"
                        font.pixelSize: Theme.caption
                        font.weight: Font.Medium
                        color: footerButton.upToDate ? Theme.secondaryLabel : Theme.accent
                    }
                }
            }
        }
    }
}
