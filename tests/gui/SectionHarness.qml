import QtQuick
import Kestrune.Ui
import Kestrune.Native

// One page or sheet of the app, loaded by its file name from the app's QML
// folder as the main window loads it, alone in a window.
Window {
    id: harness
    property string page
    width: 900
    height: 880
    visible: true
    color: Theme.canvas
    // The stock controls' colours, from the theme as the main window sets them.
    palette.window: Theme.canvas
    palette.windowText: Theme.primaryText
    palette.base: Theme.fieldFill
    palette.alternateBase: Theme.subtleFill
    palette.text: Theme.primaryText
    palette.placeholderText: Theme.secondaryLabel
    palette.button: Theme.controlFill
    palette.buttonText: Theme.primaryText
    palette.brightText: Theme.primaryText
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.inkOnAccent
    palette.light: Theme.controlPressed
    palette.midlight: Theme.controlPressed
    palette.mid: Theme.controlBorder
    palette.dark: Theme.secondaryText
    palette.shadow: Qt.rgba(0, 0, 0, 1)
    palette.toolTipBase: Theme.card
    palette.toolTipText: Theme.primaryText
    palette.link: Theme.accent

    Loader {
        id: loader
        objectName: "harnessLoader"
        width: item && item.implicitWidth > 0 && harness.page.indexOf("Sheet") >= 0 ? item.implicitWidth : parent.width
        height: item && item.implicitHeight > 0 && harness.page.indexOf("Sheet") >= 0 ? item.implicitHeight : parent.height
        source: "qrc:/qt/qml/Kestrune/Ui/" + harness.page
    }
}
