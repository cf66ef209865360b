import QtQuick
import Kestrune.Ui
import Kestrune.Native

// Every design component at a known place, for the screenshot probes.
Window {
    id: gallery
    width: 640
    height: 520
    visible: true
    color: Theme.canvas
    property int toggles: 0
    property int disabledToggles: 0

    StudioCard {
        objectName: "plainCard"
        x: 20; y: 20; width: 200; height: 80
        padding: 12; cornerRadius: 12
        Text { text: "기기"; textFormat: Text.PlainText; font.pixelSize: 13; color: Theme.primaryText }
    }
    StudioCard {
        objectName: "tintedCard"
        x: 240; y: 20; width: 200; height: 80
        padding: 12; cornerRadius: 12
        accentTint: Theme.success
    }
    StudioStatusPill {
        objectName: "pill"
        x: 20; y: 120
        title: "대기 중"
        color: Theme.accent
        isPulsing: true
    }
    StudioStatusPill {
        objectName: "symbolPill"
        x: 160; y: 120
        title: "허용"
        color: Theme.success
        isPulsing: true
        systemImage: "checkmark"
    }
    LivePulseDot {
        objectName: "pulsingDot"
        x: 300; y: 118
        color: Theme.warning
        isPulsing: true
        size: 10
    }
    BrandSquircleIcon {
        objectName: "brand"
        x: 540; y: 110
        size: 64
        glowing: true
    }
    StudioSectionHeader {
        objectName: "sectionHeader"
        x: 0; y: 150; width: 640
        title: "보안 · 권한"
        subtitle: "화면 기록과 손쉬운 사용 권한을 허용했어요."
        StudioStatusPill { title: "연결 중"; color: Theme.success }
    }
    StudioCard {
        x: 20; y: 270; width: 600; height: 230
        padding: 16; cornerRadius: 14
        Column {
            width: parent.width
            spacing: 16
            StudioPreferenceHeader {
                objectName: "preferenceHeader"
                width: parent.width
                title: "같은 네트워크"
                subtitle: "등록한 기기의 연결을 기다리고 있어요."
                systemImage: "wifi"
            }
            StudioToggleRow {
                objectName: "toggleOn"
                width: parent.width
                title: "원격 조작 허용"
                detail: "기기에서 이 컴퓨터의 마우스와 키보드를 씁니다."
                isOn: true
                switchTint: Theme.success
                onToggled: gallery.toggles += 1
            }
            StudioToggleRow {
                objectName: "toggleDisabled"
                width: parent.width
                title: "화면 가리기"
                detail: "꺼짐"
                isOn: false
                disabled: true
                indented: true
                onToggled: gallery.disabledToggles += 1
            }
        }
    }
}
