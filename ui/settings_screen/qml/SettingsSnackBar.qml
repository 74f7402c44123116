// A short message at the bottom of the window, wherever the page that shows it has scrolled to; a
// newer one replaces the one shown. It lies over the page at the page's zoom, takes no keyboard
// and closes on its own; screen readers get it as an alert. The message carries its key as the
// object name while it is shown.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Ui

Item {
    id: holder
    readonly property string text: bubble.text
    function show(message, key, durationMs) {
        bubble.text = message
        bubble.objectName = key.length > 0 ? key : "settings-snack"
        popup.zoom = ShellMetrics.sceneScale(holder)
        popup.open()
        hideTimer.interval = durationMs
        hideTimer.restart()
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
        width: Math.min(label.implicitWidth + 32, (overlay ? overlay.width / zoom : 592) - 32)
        x: overlay ? (overlay.width - width * zoom) / 2 : 0
        y: overlay ? overlay.height - (height + 24) * zoom : 0

        background: Rectangle {
            id: bubble
            property string text
            implicitHeight: label.implicitHeight + 24
            radius: 10
            color: Theme.dark ? "#E6E9F4" : "#232A3A"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        contentItem: Item {
            implicitHeight: label.implicitHeight + 24
            Text {
                id: label
                anchors.centerIn: parent
                width: parent.width - 32
                text: bubble.text
                font: Theme.font("bodyMedium")
                color: Theme.dark ? "#1B2030" : "#F2F4FA"
                wrapMode: Text.WordWrap
                Accessible.ignored: true
            }
        }
    }
    Timer {
        id: hideTimer
        onTriggered: popup.close()
    }
}
