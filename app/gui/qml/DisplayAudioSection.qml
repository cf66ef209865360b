import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// "화면 · 소리": opening at login and keeping awake, remote control and the
// clipboard, the computer's sound, and the privacy curtain. Every switch shows the
// model's value and asks the model for a change; a refused change leaves it.
Item {
    id: root
    objectName: "displayAudioSection"

    component Divider: Rectangle { width: parent ? parent.width : 0; height: 1; color: Theme.hairline }
    component SettingsCard: StudioCard {
        width: parent ? parent.width : 0
        padding: 18
        cornerRadius: 14
    }

    Rectangle { anchors.fill: parent; color: Theme.canvas }

    StudioSectionHeader {
        id: header
        width: parent.width
        title: "화면 · 소리"
        subtitle: "화면 유지와 절전, 원격 조작, 클립보드, 소리 전달과 화면 가리기를 설정해요"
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

            SettingsCard {
                objectName: "loginCard"
                Column {
                    width: parent.width
                    spacing: 14
                    StudioPreferenceHeader { width: parent.width; title: Words.text("{computer} 자동 실행 · 절전"); subtitle: "로그인 시 자동 시작과 앱 실행 중 화면 유지"; systemImage: "gearshape.2"; tint: Theme.accent }
                    Divider {}
                    StudioToggleRow {
                        objectName: "loginToggle"
                        width: parent.width
                        title: "로그인 시 자동으로 열기"
                        detail: Words.text("{computer}를 켜고 로그인하면 Kestrune를 자동으로 실행해요")
                        isOn: Host.loginEnabled
                        switchTint: Theme.success
                        onToggled: (wanted) => SettingsPanels.setLaunchAtLogin(wanted)
                    }
                    Divider {}
                    StudioToggleRow {
                        objectName: "keepAwakeToggle"
                        width: parent.width
                        title: "앱 실행 중 화면 켜 두기"
                        // Without a tray the app goes on with its window closed.
                        detail: App && App.trayAvailable ? Words.text("{tray}에서만 실행 중이거나 접속 허용을 꺼도 화면 꺼짐과 자동 절전을 방지해요")
                                                  : "창을 닫았거나 접속 허용을 꺼도 화면 꺼짐과 자동 절전을 방지해요"
                        isOn: Host.keepAwake
                        switchTint: Theme.accent
                        onToggled: (wanted) => Host.keepAwake = wanted
                    }
                    Rectangle {
                        width: parent.width
                        height: adviceColumn.implicitHeight + 24
                        radius: 10
                        color: Theme.subtleFill
                        border.width: 1
                        border.color: Theme.hairline
                        Column {
                            id: adviceColumn
                            x: 12; y: 12
                            width: parent.width - 24
                            spacing: 6
                            Row {
                                spacing: 7
                                SymbolImage { anchors.verticalCenter: parent.verticalCenter; width: 11; height: 11; name: "moon.zzz.fill"; color: Theme.accent }
                                Text { text: "외출 시 절전 방지 안내"; font.pixelSize: Theme.caption; font.weight: Font.DemiBold; color: Theme.primaryText }
                            }
                            Column {
                                width: parent.width
                                spacing: 4
                                Repeater {
                                    model: ["• 기본값은 켜짐이에요. 자동 잠금이 늦어지고 전력 소모가 늘 수 있어요. 자리를 비울 때는 직접 화면을 잠가 주세요.",
                                            Words.text("• {laptop}은 덮개를 닫으면 절전되어 연결이 멈춰요. 외출 중에는 덮개를 열어 두거나 전원 어댑터와 외부 모니터를 연결해 두어야 해요."),
                                            Words.text("• {computer}를 직접 잠그거나 잠자기 상태로 전환하면 원격 접속이 중지돼요. 돌아오면 접속 허용을 다시 켜 주세요.")]
                                    Text { required property string modelData; width: parent.width; text: modelData; wrapMode: Text.Wrap; font.pixelSize: Theme.caption; color: Theme.secondaryText }
                                }
                            }
                        }
                    }
                }
            }

            SettingsCard {
                objectName: "controlCard"
                Column {
                    width: parent.width
                    spacing: 14
                    StudioPreferenceHeader { width: parent.width; title: "원격 조작 · 클립보드"; subtitle: "등록된 기기에서의 입력 제어와 텍스트 복사·붙여넣기"; systemImage: "keyboard"; tint: Theme.accent }
                    Divider {}
                    StudioToggleRow {
                        objectName: "controlToggle"
                        width: parent.width
                        title: "원격 마우스 · 키보드 · Apple Pencil 허용"
                        detail: "끄면 화면 보기 전용으로만 연결되며 원격 입력은 바로 차단돼요"
                        isOn: Host.allowControl
                        switchTint: Theme.success
                        onToggled: (wanted) => Host.allowControl = wanted
                    }
                    Rectangle {
                        objectName: "controlWarning"
                        visible: SettingsPanels.showsControlWarning
                        width: parent.width
                        height: warningRow.implicitHeight + 20
                        radius: 10
                        color: Theme.withOpacity(Theme.warning, Theme.dark ? 0.13 : 0.08)
                        Row {
                            id: warningRow
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 10
                            SymbolImage { anchors.verticalCenter: parent.verticalCenter; width: 13; height: 13; name: "exclamationmark.circle.fill"; color: Theme.warning }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, root.width - 300)
                                text: Words.text("원격으로 조작하려면 {thisComputer}에서 {inputControl}({inputControlMeans})를 쓸 수 있어야 해요.")
                                wrapMode: Text.Wrap
                                font.pixelSize: Theme.caption
                                color: Theme.warning
                            }
                        }
                        Button {
                            objectName: "controlWarningButton"
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: "권한 설정"
                            font.pixelSize: Theme.caption
                            onClicked: SettingsPanels.requestAccessibilityPermission()
                        }
                    }
                    Divider {}
                    StudioToggleRow {
                        objectName: "clipboardToggle"
                        width: parent.width
                        title: "텍스트 클립보드 함께 쓰기"
                        detail: "기기에서 복사·보내기를 눌렀을 때만 텍스트를 주고받아요 (최대 8KB)"
                        isOn: Host.allowClipboard
                        switchTint: Theme.success
                        onToggled: (wanted) => Host.allowClipboard = wanted
                    }
                }
            }

            SettingsCard {
                objectName: "soundCard"
                Column {
                    width: parent.width
                    spacing: 14
                    StudioPreferenceHeader { width: parent.width; title: Words.text("{computer} 소리"); subtitle: Words.text("{thisComputer}에서 나는 소리를 원격 기기에서도 함께 듣기"); systemImage: "speaker.wave.2.fill"; tint: Theme.accent }
                    Divider {}
                    StudioToggleRow {
                        objectName: "audioToggle"
                        width: parent.width
                        title: Words.text("{computer} 소리도 같이 듣기")
                        detail: Words.text("마이크는 사용하지 않고 {computer}에서 재생되는 소리만 암호화해 전달해요")
                        isOn: Host.allowSystemAudio
                        switchTint: Theme.success
                        onToggled: (wanted) => Host.allowSystemAudio = wanted
                    }
                    Divider {}
                    StudioToggleRow {
                        objectName: "muteToggle"
                        width: parent.width
                        title: Words.text("원격으로 들을 때 {computer} 스피커 자동 음소거")
                        detail: Words.text("소리를 전달하는 동안 {thisComputer} 본체 스피커를 끄며, 연결이 끝나면 자동으로 복구해요")
                        isOn: Host.muteSpeakerDuringAudio
                        indented: true
                        disabled: !SettingsPanels.muteSwitchEnabled
                        switchTint: Theme.success
                        onToggled: (wanted) => Host.muteSpeakerDuringAudio = wanted
                    }
                }
            }

            SettingsCard {
                objectName: "curtainCard"
                accentTint: SettingsPanels.curtainShown ? Theme.accent : "transparent"
                Column {
                    width: parent.width
                    spacing: 14
                    Item {
                        width: parent.width
                        height: Math.max(curtainHeader.implicitHeight, curtainPill.height)
                        StudioPreferenceHeader {
                            id: curtainHeader
                            width: parent.width - (curtainPill.visible ? curtainPill.width + 12 : 0)
                            title: Words.text("접속 중 {computer} 화면 가리기")
                            subtitle: "원격 사용 중 집이나 사무실 모니터가 보이지 않게 보호해요"
                            systemImage: "eye.slash.fill"
                            tint: Theme.accent
                        }
                        StudioStatusPill {
                            id: curtainPill
                            objectName: "curtainPill"
                            visible: SettingsPanels.curtainShown
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: implicitWidth; height: implicitHeight
                            title: "화면 가리는 중"
                            color: Theme.accent
                            isPulsing: true
                        }
                    }
                    Divider {}
                    StudioToggleRow {
                        objectName: "curtainToggle"
                        width: parent.width
                        title: Words.text("접속 중 {computer} 화면 어둡게 가리기 허용")
                        detail: Words.text("내 기기에서 원격으로 {thisComputer}의 화면을 어둡게 가릴 수 있도록 허용해요")
                        isOn: Host.allowCurtain
                        switchTint: Theme.success
                        onToggled: (wanted) => Host.allowCurtain = wanted
                    }
                    Rectangle {
                        width: parent.width
                        height: noteRow.implicitHeight + 20
                        radius: 10
                        color: Theme.subtleFill
                        Row {
                            id: noteRow
                            x: 10; y: 10
                            width: parent.width - 20
                            spacing: 8
                            SymbolImage { y: 2; width: 11; height: 11; name: "escape"; color: Theme.secondaryText }
                            Text {
                                width: parent.width - 19
                                text: Words.text("기본값은 꺼짐이에요. 화면이 가려져 있어도 {thisComputer}에서 Esc를 누르거나 클릭하면 바로 해제돼요.")
                                wrapMode: Text.Wrap
                                font.pixelSize: Theme.caption
                                color: Theme.secondaryText
                            }
                        }
                    }
                }
            }
        }
    }
}
