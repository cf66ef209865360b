import QtQuick
import QtQuick.Controls.Basic
import QtWebEngine
import QtWebChannel
import Kestrune.Native

// The support contact sheet: the maker's contact page in a web view, in the
// owner's language where one of twelve is available, and an offline notice
// with a retry when there is no network path, the page fails or it has not
// finished within the load time-out. The page may navigate only within its
// allowed hosts; its script messages arrive as pageEvent.
Item {
    id: root
    objectName: "supportSheet"
    implicitWidth: 580
    implicitHeight: 680

    // The retry label's ink on the accent fill. (A property named "on" and a
    // capital reads as a signal handler in QML, so the theme's own cannot be read.)
    readonly property color inkOnAccent: Theme.dark ? Qt.rgba(0.024, 0.075, 0.133, 1) : Qt.rgba(1, 1, 1, 1)

    signal closeRequested()
    // What the page reported ({type, ...}); the main window acts on none.
    signal pageEvent(var event)

    SupportWeb {
        id: support
        onPageEvent: (event) => root.pageEvent(event)
    }

    WebChannel {
        id: channel
    }

    Component.onCompleted: {
        channel.registerObject("ombrelSupport", support.bridge)
        if (support.webEngineAvailable) support.startNetworkCheck()
    }
    Component.onDestruction: support.cancelPendingWork()

    Rectangle {
        anchors.fill: parent
        color: Theme.card
        radius: 10
        clip: true

        // The title bar: the close button in the cancel position, the title centred.
        Item {
            id: titleBar
            width: parent.width
            height: 48
            Button {
                objectName: "supportCloseButton"
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: support.closeLabel
                font.pixelSize: Theme.callout
                onClicked: root.closeRequested()
            }
            Text {
                objectName: "supportTitle"
                anchors.centerIn: parent
                text: support.title
                textFormat: Text.PlainText
                font.pixelSize: Theme.body
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.hairline
            }
        }

        Item {
            id: body
            anchors.top: titleBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom

            // The page exists only while it loads or is shown: a retry makes a new one.
            Loader {
                id: webLoader
                objectName: "supportWebLoader"
                anchors.fill: parent
                active: support.webEngineAvailable && (support.state === "loading" || support.state === "ready")
                sourceComponent: Component {
                    WebEngineView {
                        id: web
                        objectName: "supportWebView"
                        profile: support.profile
                        webChannel: channel
                        // Hidden but laid out while loading, so the page renders.
                        opacity: support.state === "ready" ? 1.0 : 0.01
                        settings.javascriptCanOpenWindows: false
                        settings.pluginsEnabled: false
                        settings.localContentCanAccessRemoteUrls: false
                        settings.localContentCanAccessFileUrls: false

                        onNavigationRequested: (request) => {
                            if (!support.isAllowedNavigation(request.url))
                                request.reject()
                        }
                        onLoadingChanged: (info) => support.loadingChanged(info.status, info.errorDomain, info.errorCode)
                        onCertificateError: (error) => support.decideCertificate(error)
                        // Pop-ups, dialogs, pickers and permissions are refused:
                        // the sheet shows one page and nothing else.
                        onNewWindowRequested: (request) => {}
                        onJavaScriptDialogRequested: (request) => {
                            request.accepted = true
                            request.dialogReject()
                        }
                        onFileDialogRequested: (request) => {
                            request.accepted = true
                            request.dialogReject()
                        }
                        onColorDialogRequested: (request) => {
                            request.accepted = true
                            request.dialogReject()
                        }
                        onContextMenuRequested: (request) => request.accepted = true
                        onFeaturePermissionRequested: (origin, feature) => web.grantFeaturePermission(origin, feature, false)
                        onRenderProcessTerminated: (status, code) => support.renderProcessTerminated()
                        Component.onCompleted: url = support.pageURL
                    }
                }
            }

            Column {
                objectName: "supportProgress"
                visible: support.webEngineAvailable && (support.state === "checkingNetwork" || support.state === "loading")
                anchors.centerIn: parent
                spacing: 10
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: parent.visible
                    width: 32
                    height: 32
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: support.loadingLabel
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.callout
                    color: Theme.secondaryText
                }
            }

            Column {
                objectName: "supportOffline"
                visible: support.state === "networkOffline" || !support.webEngineAvailable
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 16
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 36 + 28
                    height: 36 + 28
                    radius: 16
                    color: Theme.withOpacity(Theme.secondaryText, 0.12)
                    SymbolImage {
                        anchors.centerIn: parent
                        width: 36
                        height: 36
                        // No network is to blame where the engine cannot run here.
                        name: support.webEngineAvailable ? "wifi.slash" : "exclamationmark.circle.fill"
                        color: Theme.secondaryText
                    }
                }
                Text {
                    objectName: "supportOfflineMessage"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: support.webEngineAvailable ? support.offlineMessage : support.unavailableMessage
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                // Where no web view can run here: the contact page's address,
                // to open in a browser.
                TextEdit {
                    objectName: "supportContactAddress"
                    visible: !support.webEngineAvailable
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: support.pageURL.toString()
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAnywhere
                    readOnly: true
                    selectByMouse: true
                    font.pixelSize: Theme.callout
                    color: Theme.accent
                }
                Button {
                    id: retryButton
                    objectName: "supportRetryButton"
                    visible: support.webEngineAvailable
                    anchors.horizontalCenter: parent.horizontalCenter
                    topPadding: 10
                    bottomPadding: 10
                    leftPadding: 20
                    rightPadding: 20
                    width: Math.max(140, implicitWidth)
                    text: support.retryLabel
                    font.pixelSize: Theme.body
                    font.weight: Font.DemiBold
                    contentItem: Text {
                        text: retryButton.text
                        font: retryButton.font
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: root.inkOnAccent
                    }
                    background: Rectangle {
                        radius: 8
                        color: retryButton.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
                    }
                    onClicked: support.startNetworkCheck()
                }
            }
        }
    }
}
