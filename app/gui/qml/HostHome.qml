import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// The main window's content: how the host stands, the session in progress and
// the latest error, in the status words every window shares.
Rectangle {
    id: root
    color: Theme.canvas

    readonly property var local: Host.localPathStatus
    readonly property var external: Host.externalPathStatus

    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        StudioSectionHeader {
            objectName: "homeHeader"
            width: parent.width
            title: "Kestrune"
            subtitle: Host.status
            StudioStatusPill {
                objectName: "localPill"
                title: root.local.title
                color: Theme.tone(root.local.tone)
                isPulsing: Host.hasActiveSession
            }
        }

        Column {
            x: 28
            width: parent.width - 56
            spacing: 14

            Rectangle {
                objectName: "errorBanner"
                visible: Host.error !== ""
                width: parent.width
                height: errorRow.implicitHeight + 16
                radius: 10
                color: Theme.withOpacity(Theme.warning, Theme.dark ? 0.13 : 0.08)
                border.color: Theme.withOpacity(Theme.warning, 0.32)
                Row {
                    id: errorRow
                    x: 10
                    y: 8
                    spacing: 8
                    SymbolImage { width: 13; height: 13; y: 1; name: "exclamationmark.triangle.fill"; color: Theme.warning }
                    Text {
                        objectName: "errorText"
                        width: root.width - 56 - 40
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
                    LivePulseDot { anchors.verticalCenter: parent.verticalCenter; color: Theme.success; isPulsing: true; size: 7 }
                    Column {
                        spacing: 2
                        Text {
                            objectName: "activeName"
                            text: Host.activeName
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.callout
                            font.weight: Font.DemiBold
                            color: Theme.primaryText
                        }
                        Text { text: "지금 이 Mac에 연결 중"; font.pixelSize: Theme.caption2; color: Theme.success }
                    }
                }
                Button {
                    anchors.right: parent.right
                    anchors.rightMargin: 11
                    anchors.verticalCenter: parent.verticalCenter
                    text: "연결 끊기"
                    font.pixelSize: Theme.caption
                    onClicked: Host.endSession()
                }
            }

            Row {
                width: parent.width
                spacing: 14
                StudioCard {
                    objectName: "localCard"
                    width: (parent.width - 14) / 2
                    padding: 16
                    cornerRadius: 14
                    Column {
                        width: parent.width
                        spacing: 10
                        StudioPreferenceHeader {
                            width: parent.width
                            title: "같은 네트워크"
                            subtitle: root.local.detail
                            systemImage: "wifi"
                            tint: Theme.tone(root.local.tone)
                        }
                        StudioStatusPill { title: root.local.title; color: Theme.tone(root.local.tone) }
                    }
                }
                StudioCard {
                    objectName: "externalCard"
                    width: (parent.width - 14) / 2
                    padding: 16
                    cornerRadius: 14
                    Column {
                        width: parent.width
                        spacing: 10
                        StudioPreferenceHeader {
                            width: parent.width
                            title: "외부 연결"
                            subtitle: root.external.detail
                            systemImage: "globe"
                            tint: Theme.tone(root.external.tone)
                        }
                        StudioStatusPill { title: root.external.title; color: Theme.tone(root.external.tone) }
                    }
                }
            }

            StudioCard {
                objectName: "permissionCard"
                width: parent.width
                padding: 16
                cornerRadius: 14
                accentTint: Host.permissionsReady ? "transparent" : Theme.warning
                StudioPreferenceHeader {
                    width: parent.width
                    title: "보안 · 권한"
                    subtitle: Host.permissionStatusText
                    systemImage: Host.permissionsReady ? "checkmark" : "exclamationmark.triangle.fill"
                    tint: Host.permissionsReady ? Theme.success : Theme.warning
                }
            }
        }
    }
}
