// A short message at the bottom of the screen; a newer one replaces the one shown. The message
// carries its key as the object name while it is shown. A message with an action stays until
// the action is pressed or another message replaces it.
import QtQuick
import Vantora.Ui

Rectangle {
    id: bar
    property string text
    property string actionText
    signal actionPressed()
    function show(message, key, durationMs) {
        text = message
        actionText = ""
        objectName = key.length > 0 ? key : "settings-snack"
        visible = true
        hideTimer.interval = durationMs
        hideTimer.restart()
    }
    function offer(message, action, key) {
        text = message
        actionText = action
        objectName = key
        visible = true
        hideTimer.stop()
    }

    visible: false
    width: Math.min(label.implicitWidth + action.width + 32, parent ? parent.width - 32 : 560)
    height: Math.max(label.implicitHeight, action.height) + 24
    radius: 10
    color: Theme.dark ? "#E6E9F4" : "#232A3A"
    Text {
        id: label
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: action.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: bar.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font: Theme.font("bodyMedium")
        color: Theme.dark ? "#1B2030" : "#F2F4FA"
        wrapMode: Text.WordWrap
    }
    AtmosphereButton {
        id: action
        objectName: bar.objectName + "-action"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        visible: bar.actionText.length > 0
        width: visible ? implicitWidth : 0
        // Drawn on the bar's inverse ground: a tint that reads on it in either theme.
        variant: "tinted"
        tint: Theme.dark ? "#2F5BD3" : "#9CB8FF"
        text: bar.actionText
        onClicked: {
            bar.visible = false
            bar.actionPressed()
        }
    }
    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
