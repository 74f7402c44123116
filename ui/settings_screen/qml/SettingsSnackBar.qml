// A short message at the bottom of its page, wherever the page has scrolled to; a newer one
// replaces the one shown. It lies over the page (over `area`, a part of the page that does not
// scroll: the notice's own parent unless the holder names another), so it goes with the page:
// it is drawn at the page's zoom and is not seen over another page. It never covers the control
// that has the keyboard (or had it last): it moves above it, or below it when there is no room
// above, whenever the keyboard moves while it shows. It closes on its own; screen readers get it
// as an alert. The message carries its key as the object name while it is shown.
//
// It is drawn as the theme's snack bar: the dialogs' card (their ground, 14 px corners with a
// 1 px outline), the text in the primary text colour, the action as a text button in the snack
// bar's action colour, on which the focus ring reads in either theme.
//
// A message with an action stays until the action is pressed or another message replaces it. Its
// action is a control of the page: Tab reaches it after the page's own controls, its focus ring
// showing, and Space or Enter presses it; once pressed, the keyboard goes back to the control
// before it. A page that goes away hands a plain message it shows to the notice of the page it
// uncovers (`handTo`), which shows it for the rest of its time.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Item {
    id: holder
    // The part of the page the notice lies over; see above.
    property Item area: null
    readonly property string text: bubble.text
    readonly property string actionText: bubble.actionText
    // A message shows now.
    readonly property bool showing: bubble.visible
    // When the message shown closes by itself (Date.now() time); 0 while one waits for its action.
    property real closesAt: 0
    signal actionPressed()
    function show(message, key, durationMs) {
        place(message, "", key.length > 0 ? key : "settings-snack")
        closesAt = Date.now() + durationMs
        hideTimer.interval = durationMs
        hideTimer.restart()
    }
    function offer(message, action, key) {
        place(message, action, key)
        closesAt = 0
        hideTimer.stop()
    }
    function place(message, action, key) {
        bubble.text = message
        bubble.actionText = action
        bubble.objectName = key
        bubble.visible = true
        settle()
    }
    // Laid out with its text before it is placed, clear of the control with the keyboard.
    function settle() {
        if (!bubble.visible) return
        bubble.y = ShellMetrics.noticeTop(holder, bubble, bubble.width, bubble.height, 24)
    }
    function dismiss() {
        hideTimer.stop()
        if (!bubble.visible) return
        const before = action.activeFocus ? action.nextItemInFocusChain(false) : null
        bubble.visible = false
        if (before) before.forceActiveFocus(Qt.BacktabFocusReason)
    }
    // Gives the plain message shown here to the notice `to` for the rest of its time, and closes
    // it here. A message with an action stays: its action belongs to this page.
    function handTo(to) {
        if (!bubble.visible || bubble.actionText.length > 0 || !to || to === holder) return
        const left = Math.max(0, closesAt - Date.now())
        if (left > 0) to.show(bubble.text, bubble.objectName, left)
        dismiss()
    }

    onAreaChanged: if (area) parent = area
    anchors.fill: parent
    z: 10

    // The keyboard has moved: the notice moves out of its way, once the move has scrolled the
    // page.
    Connections {
        target: holder.Window.window
        enabled: bubble.visible
        function onActiveFocusItemChanged() { Qt.callLater(holder.settle) }
    }

    AtmosphereCardSurface {
        id: bubble
        property string text
        property string actionText
        visible: false
        x: (holder.width - width) / 2
        width: Math.min(label.implicitWidth + action.width + 32, holder.width - 32)
        height: Math.max(label.implicitHeight, action.visible ? action.height : 0) + 24
        radius: 14
        color: Theme.dialogBackground
        outlineWidth: 1
        outlineColor: Theme.dialogOutline
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text

        AtmosphereText {
            id: label
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: actionSlot.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: bubble.text
            role: "snackBar"
            color: Theme.text
            wrapMode: Text.WordWrap
            Accessible.ignored: true
        }
        // The card is opaque: its action is a text button of the page surface, not of the glass
        // the page around it may be drawn in.
        AtmosphereGlassScope {
            id: actionSlot
            glass: false
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: action.width
            height: action.height
            AtmosphereButton {
                id: action
                objectName: bubble.objectName + "-action"
                visible: bubble.actionText.length > 0
                width: visible ? implicitWidth : 0
                variant: "text"
                text: bubble.actionText
                onClicked: {
                    holder.dismiss()
                    holder.actionPressed()
                }
            }
        }
    }
    Timer {
        id: hideTimer
        onTriggered: holder.dismiss()
    }
}
