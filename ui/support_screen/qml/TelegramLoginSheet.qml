// The messenger login as a dialog on windows at least 600 wide (at most 440 wide), else as a
// bottom sheet with a drag handle that a downward drag closes; Escape closes both, as their close
// button does, and a tap outside neither. It is open while the launcher holds a flow, and starts
// the flow when shown. It opens on the close button, which every state of the flow shows.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Ui
import Vantora.Support

AtmosphereModal {
    id: sheet
    required property TelegramLoginLauncher launcher
    readonly property real windowWidth: parent ? parent.width : 0
    readonly property real windowHeight: parent ? parent.height : 0
    readonly property bool asDialog: windowWidth >= 600

    parent: T.Overlay.overlay
    // The view draws it; screen readers get it as the dialog's name.
    title: "Вход через Telegram"
    closePolicy: Popup.CloseOnEscape
    initialFocus: flowView.item ? flowView.item.closeControl : null
    visible: (launcher?.flow ?? null) !== null
    width: asDialog ? Math.min(440, windowWidth - 48) : windowWidth
    x: asDialog ? (windowWidth - width) / 2 : 0
    // From the content's own height: a position from `height` would let the popup shrink itself
    // to fit where it stood before its content grew.
    y: asDialog ? (windowHeight - implicitHeight) / 2 : windowHeight - implicitHeight
    padding: 24
    topPadding: asDialog ? 24 : 8

    onOpened: if (launcher?.flow) launcher.flow.start()
    onClosed: if (launcher) launcher.finish()

    background: Rectangle {
        color: Theme.dialogBackground
        border.color: Theme.dialogOutline
        radius: 20
        // A sheet's lower corners sit on the window's edge.
        Rectangle {
            visible: !sheet.asDialog
            anchors.bottom: parent.bottom
            width: parent.width
            height: 20
            color: Theme.dialogBackground
        }
    }

    contentItem: Column {
        objectName: sheet.asDialog ? "telegram-login-dialog" : "telegram-login-sheet"
        spacing: 8
        Rectangle {
            objectName: "telegram-login-drag-handle"
            visible: !sheet.asDialog
            x: (sheet.availableWidth - width) / 2
            width: 36
            height: 4
            radius: 2
            color: Theme.outlineVariant
            DragHandler {
                id: drag
                target: null
                yAxis.enabled: true
                xAxis.enabled: false
                onActiveChanged: if (!active && translation.y > 60 && sheet.launcher?.flow)
                                     sheet.launcher.flow.close()
            }
        }
        Item { visible: !sheet.asDialog; width: 1; height: 8 }
        // Made for each opening, so the view starts from its flow's first state.
        Loader {
            id: flowView
            width: sheet.availableWidth
            // The view may be made after the sheet opened: the keyboard goes to it then.
            onLoaded: if (sheet.opened) sheet.focusFirstControl()
            active: (sheet.launcher?.flow ?? null) !== null
            sourceComponent: TelegramLoginFlow {
                width: sheet.availableWidth
                flow: sheet.launcher?.flow ?? null
            }
        }
    }
}
