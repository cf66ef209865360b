import QtQuick
import QtQuick.Controls.Basic
import Kestrune.Native

// The main window. The desktop's window manager keeps its title bar (it is
// how the window is moved and closed here), so the window carries the app's name.
ApplicationWindow {
    id: window
    objectName: "kestrune-host-main"
    title: "Kestrune"
    width: 980
    height: 680
    minimumWidth: 840
    minimumHeight: 580 + (menuBar ? menuBar.height : 0) + (header && header.visible ? header.height : 0)
    color: Theme.canvas

    menuBar: MenuBar {
        objectName: "menuBar"
        Menu {
            title: "도움말"
            Action {
                objectName: "supportCommand"
                text: "개선 요청 / 오류 문의…"
                onTriggered: App.requestSupport()
            }
        }
    }

    // Where the desktop shows no tray, the popover's controls live here too.
    header: NoTrayBar {
        visible: !App.trayAvailable
    }

    HostHome {
        objectName: "home"
        anchors.centerIn: parent
        width: Math.max(parent.width, 840)
        height: Math.max(parent.height, 580)
    }
}
