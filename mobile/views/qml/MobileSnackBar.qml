// The Android home's short messages at the bottom: a newer one replaces the one shown; one with
// an action keeps its button, and one without a duration stays until it is acted on or closed.
// The message carries its key as the object name while it is shown.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Rectangle {
    id: bar
    property string text
    property string action
    signal actionTriggered()

    function show(message, key, durationMs, actionLabel) {
        text = message
        action = actionLabel || ""
        objectName = key.length > 0 ? key : "mobile-snack"
        visible = true
        if (durationMs > 0) {
            hideTimer.interval = durationMs
            hideTimer.restart()
        } else {
            hideTimer.stop()
        }
    }

    readonly property real room: (parent ? parent.width : 560) - 32
    readonly property color ink: Theme.dark ? "#1B2030" : "#F2F4FA"

    visible: false
    width: Math.min(row.implicitWidth + 24, room)
    height: Math.max(label.implicitHeight + 24, 48)
    radius: 10
    color: Theme.dark ? "#E6E9F4" : "#232A3A"
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Row {
        id: row
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, bar.room - 24 - (act.visible ? act.width + 4 : 0)
                                           - (dismiss.visible ? dismiss.width + 4 : 0))
            text: bar.text
            textFormat: Text.PlainText
            font: Theme.font("bodyMedium")
            color: bar.ink
            wrapMode: Text.WordWrap
        }
        AbstractButton {
            id: act
            objectName: "mobile-snack-action"
            visible: bar.action !== ""
            anchors.verticalCenter: parent.verticalCenter
            padding: 8
            Accessible.name: bar.action
            onClicked: {
                bar.visible = false
                bar.actionTriggered()
            }
            contentItem: Text {
                text: bar.action
                textFormat: Text.PlainText
                font: Theme.font("textButton")
                color: Theme.dark ? "#1E4FD8" : "#9DB8FF"
            }
        }
        AbstractButton {
            id: dismiss
            objectName: "mobile-snack-dismiss"
            visible: !hideTimer.running
            anchors.verticalCenter: parent.verticalCenter
            padding: 8
            Accessible.name: "Закрыть"
            onClicked: bar.visible = false
            contentItem: Text { text: "✕"; font: Theme.font("bodyMedium"); color: bar.ink }
        }
    }
    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
