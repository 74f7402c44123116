// A dialog of the design system: modal (AtmosphereModal), centred over the window at the scale of
// the page that opens it, at most `maxWidth` wide, on the theme's dialog card (22 px corners, a
// 1 px outline); the title, the content under it, and the actions at the end of the action area.
// Closing it by Escape or a press outside (unless its holder forbids that) is the holder's "no
// answer".
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Ui

AtmosphereModal {
    id: dialog
    // The content under the title, as wide as the dialog's text column.
    default property alias content: body.data
    // The buttons of the action area, in order, at its end.
    property alias actions: actionRow.data
    property real maxWidth: 440
    // The scale of the page the dialog is opened from (the desktop zoom), taken as it opens.
    property real zoom: 1
    readonly property real textWidth: width - 48

    anchors.centerIn: T.Overlay.overlay
    width: Math.min(maxWidth, (T.Overlay.overlay ? T.Overlay.overlay.width / zoom : maxWidth) - 32)
    scale: zoom
    // The positioner centres the scaled size from the top left corner.
    transformOrigin: Popup.TopLeft
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: AtmosphereCardSurface {
        objectName: dialog.objectName.length > 0 ? dialog.objectName + "-card" : ""
        radius: 22
        color: Theme.dialogBackground
        outlineWidth: 1
        outlineColor: Theme.dialogOutline
        // Here rather than as the dialog's own handler, which a holder's would replace.
        Connections {
            target: dialog
            function onAboutToShow() { dialog.zoom = ShellMetrics.sceneScale(dialog.parent) }
        }
    }

    contentItem: Column {
        spacing: 0
        AtmosphereText {
            objectName: dialog.objectName.length > 0 ? dialog.objectName + "-title" : ""
            x: 24
            width: dialog.textWidth
            topPadding: 24
            bottomPadding: 16
            visible: text !== ""
            text: dialog.title
            role: "dialogTitle"
            color: Theme.dialogTitle
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Column {
            id: body
            x: 24
            width: dialog.textWidth
            topPadding: dialog.title === "" ? 24 : 0
            spacing: 8
        }
        Item {
            width: dialog.width
            height: actionRow.height
            Row {
                id: actionRow
                anchors.right: parent.right
                rightPadding: 24
                leftPadding: 24
                // The content's own 16 px, then the action area's 8 px.
                topPadding: 24
                bottomPadding: 20
                spacing: 8
            }
        }
    }
}
