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

    Loader {
        id: loader
        objectName: "harnessLoader"
        width: item && item.implicitWidth > 0 && harness.page.indexOf("Sheet") >= 0 ? item.implicitWidth : parent.width
        height: item && item.implicitHeight > 0 && harness.page.indexOf("Sheet") >= 0 ? item.implicitHeight : parent.height
        source: "qrc:/qt/qml/Kestrune/Ui/" + harness.page
    }
}
