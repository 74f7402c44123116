// A modal popup of the design system, the ground of its dialogs and sheets: a dialog named by
// its `title` for screen readers, the window dimmed behind it by the one scrim, the keyboard held
// inside it while it is open (Tab and Backtab go round its own controls; nothing behind it takes
// a key), and the keyboard given back to the control that had it when it opened, once it closes,
// the way it had come there. Its holder draws the title; the toolkit's header and footer are
// not used.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Ui

Dialog {
    id: modal
    // The control that had the keyboard as the popup opened, and how it had come there.
    property Item focusBefore: null
    property int focusReasonBefore: Qt.OtherFocusReason

    modal: true
    focus: true
    header: null
    footer: null

    T.Overlay.modal: Rectangle {
        objectName: "atmosphere-modal-scrim"
        color: Qt.rgba(0, 0, 0, 0.54)
    }

    // Held here rather than as the popup's own handlers, which a holder's would replace.
    property Connections focusKeeper: Connections {
        target: modal
        function onAboutToShow() {
            const item = ShellMetrics.activeFocusIn(modal.parent)
            modal.focusBefore = item
            modal.focusReasonBefore = item && item.focusReason !== undefined ? item.focusReason
                                                                           : Qt.OtherFocusReason
        }
        function onClosed() {
            const item = modal.focusBefore
            modal.focusBefore = null
            ShellMetrics.returnFocus(item, modal.focusReasonBefore)
        }
    }
}
