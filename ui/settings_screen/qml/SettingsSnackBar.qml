// A short message at the bottom of its page, wherever the page has scrolled to; a newer one
// replaces the one shown. It lies over the page (over `area`, a part of the page that does not
// scroll: the notice's own parent unless the holder names another), so it goes with the page:
// it is drawn at the page's zoom and is not seen over another page. It never covers the control
// the user used last: it moves above it, or below it when there is no room above. It closes on
// its own; screen readers get it as an alert. The message carries its key as the object name
// while it is shown.
//
// A message with an action stays until the action is pressed or another message replaces it. Its
// action is a control of the page: Tab reaches it after the page's own controls, its focus ring
// showing, and Space or Enter presses it; once pressed, the keyboard goes back to the control
// before it.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Item {
    id: holder
    // The part of the page the notice lies over; see above.
    property Item area: null
    readonly property string text: bubble.text
    readonly property string actionText: bubble.actionText
    signal actionPressed()
    function show(message, key, durationMs) {
        place(message, "", key.length > 0 ? key : "settings-snack")
        hideTimer.interval = durationMs
        hideTimer.restart()
    }
    function offer(message, action, key) {
        place(message, action, key)
        hideTimer.stop()
    }
    function place(message, action, key) {
        bubble.text = message
        bubble.actionText = action
        bubble.objectName = key
        bubble.visible = true
        // Laid out with its new text before it is placed.
        bubble.y = ShellMetrics.noticeTop(holder, bubble, bubble.width, bubble.implicitHeight, 24)
    }
    function dismiss() {
        hideTimer.stop()
        if (!bubble.visible) return
        const before = action.activeFocus ? action.nextItemInFocusChain(false) : null
        bubble.visible = false
        if (before) before.forceActiveFocus(Qt.BacktabFocusReason)
    }

    onAreaChanged: if (area) parent = area
    anchors.fill: parent
    z: 10

    Rectangle {
        id: bubble
        property string text
        property string actionText
        visible: false
        x: (holder.width - width) / 2
        width: Math.min(label.implicitWidth + action.width + 32, holder.width - 32)
        height: implicitHeight
        implicitHeight: Math.max(label.implicitHeight, action.height) + 24
        radius: 10
        color: Theme.dark ? "#E6E9F4" : "#232A3A"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text

        Text {
            id: label
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: action.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: bubble.text
            textFormat: Text.PlainText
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
                holder.dismiss()
                holder.actionPressed()
            }
        }
    }
    Timer {
        id: hideTimer
        onTriggered: holder.dismiss()
    }
}
