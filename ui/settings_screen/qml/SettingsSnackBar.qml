// A short message at the bottom of the window, wherever the page that shows it has scrolled to; a
// newer one replaces the one shown. It lies over the page at the page's zoom, takes no keyboard
// and closes on its own; screen readers get it as an alert. The message carries its key as the
// object name while it is shown. A message with an action stays until the action is pressed or
// another message replaces it.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Ui

Item {
    id: holder
    readonly property string text: bubble.text
    readonly property string actionText: bubble.actionText
    signal actionPressed()
    function show(message, key, durationMs) {
        bubble.text = message
        bubble.actionText = ""
        bubble.objectName = key.length > 0 ? key : "settings-snack"
        popup.zoom = ShellMetrics.sceneScale(holder)
        popup.open()
        hideTimer.interval = durationMs
        hideTimer.restart()
    }
    function offer(message, action, key) {
        bubble.text = message
        bubble.actionText = action
        bubble.objectName = key
        popup.zoom = ShellMetrics.sceneScale(holder)
        popup.open()
        hideTimer.stop()
    }

    Popup {
        id: popup
        property real zoom: 1
        readonly property Item overlay: T.Overlay.overlay
        parent: overlay
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        padding: 0
        scale: zoom
        transformOrigin: Popup.TopLeft
        width: Math.min(label.implicitWidth + action.width + 32,
                        (overlay ? overlay.width / zoom : 592) - 32)
        x: overlay ? (overlay.width - width * zoom) / 2 : 0
        y: overlay ? overlay.height - (height + 24) * zoom : 0

        background: Rectangle {
            id: bubble
            property string text
            property string actionText
            implicitHeight: Math.max(label.implicitHeight, action.height) + 24
            radius: 10
            color: Theme.dark ? "#E6E9F4" : "#232A3A"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        contentItem: Item {
            implicitHeight: Math.max(label.implicitHeight, action.height) + 24
            Text {
                id: label
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: action.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: bubble.text
                font: Theme.font("bodyMedium")
                color: Theme.dark ? "#1B2030" : "#F2F4FA"
                wrapMode: Text.WordWrap
                Accessible.ignored: true
            }
            AtmosphereButton {
                id: action
                objectName: bubble.objectName + "-action"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                visible: bubble.actionText.length > 0
                width: visible ? implicitWidth : 0
                // Drawn on the bubble's inverse ground: a tint that reads on it in either theme.
                variant: "tinted"
                tint: Theme.dark ? "#2F5BD3" : "#9CB8FF"
                text: bubble.actionText
                onClicked: {
                    popup.close()
                    holder.actionPressed()
                }
            }
        }
    }
    Timer {
        id: hideTimer
        onTriggered: popup.close()
    }
}
