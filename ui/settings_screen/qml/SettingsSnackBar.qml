// A short message at the bottom of the screen; a newer one replaces the one shown. The message
// carries its key as the object name while it is shown.
import QtQuick
import Vantora.Ui

Rectangle {
    id: bar
    property string text
    function show(message, key, durationMs) {
        text = message
        objectName = key.length > 0 ? key : "settings-snack"
        visible = true
        hideTimer.interval = durationMs
        hideTimer.restart()
    }

    visible: false
    width: Math.min(label.implicitWidth + 32, parent ? parent.width - 32 : 560)
    height: label.implicitHeight + 24
    radius: 10
    color: Theme.dark ? "#E6E9F4" : "#232A3A"
    Text {
        id: label
        anchors.centerIn: parent
        width: parent.width - 32
        text: bar.text
        font: Theme.font("bodyMedium")
        color: Theme.dark ? "#1B2030" : "#F2F4FA"
        wrapMode: Text.WordWrap
    }
    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
