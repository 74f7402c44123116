// A modal popup of the design system, the ground of its dialogs and sheets: a dialog named by
// its `title` for screen readers, the window dimmed behind it by the one scrim, the keyboard held
// inside it while it is open (Tab and Backtab go round its own controls; nothing behind it takes
// a key), and the keyboard given back to the control that had it when it opened, once it closes,
// the way it had come there. Its holder draws the title; the toolkit's header and footer are
// not used.
//
// As it opens, the keyboard goes to one of its controls, which shows its focus ring at once,
// whether the popup was opened by the mouse or the keyboard: `initialFocus` when the holder names
// one, else the first control of its Tab order. A holder names the control whose press is
// harmless (its cancel action, or a choice that changes nothing) whenever that is not the first,
// so that a stray Enter never confirms what the user did not choose.
//
// Escape is the popup's cancel action while its close policy allows it (the toolkit's default
// does): the popup is rejected (`rejected`) and closed. A holder whose cancel is more than
// closing does the rest on `rejected`; one that forbids a press outside keeps Escape in its
// close policy.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Ui

Dialog {
    id: modal
    // The control that had the keyboard as the popup opened, and how it had come there.
    property Item focusBefore: null
    property int focusReasonBefore: Qt.OtherFocusReason
    // The control that takes the keyboard as the popup opens; none: the first of its Tab order.
    property Item initialFocus: null

    // Gives the keyboard to the popup's first control (see above); a holder whose controls are
    // made after it opened calls it again once they are.
    function focusFirstControl() {
        ShellMetrics.focusInPopup(modal.contentItem ? modal.contentItem.parent : null,
                                  modal.initialFocus)
    }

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
        function onOpened() { modal.focusFirstControl() }
        function onClosed() {
            const item = modal.focusBefore
            modal.focusBefore = null
            ShellMetrics.returnFocus(item, modal.focusReasonBefore)
        }
    }
}
