// The subscription details: the focused subscription card, kept up to date with the model while
// open. From 760 wide a dialog at most 520 wide that a press outside closes; narrower a bottom
// sheet at most 520 wide with a drag handle and its top corners rounded over a 58 % black scrim.
// A running save keeps it open.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

Popup {
    id: details
    required property MobileHomeModel model
    required property HomeStyle homeStyle
    readonly property real screenWidth: T.Overlay.overlay ? T.Overlay.overlay.width : 0
    readonly property real screenHeight: T.Overlay.overlay ? T.Overlay.overlay.height : 0
    // "dialog" or "sheet".
    readonly property string form: model.detailsForm(screenWidth)
    readonly property bool sheet: form === "sheet"

    objectName: sheet ? "subscription-details-sheet" : "subscription-details-dialog"
    modal: true
    focus: true
    padding: 24
    topPadding: sheet ? 0 : 24
    width: Math.min(520, screenWidth - (sheet ? 0 : 32))
    height: Math.min(implicitHeight, screenHeight - (sheet ? 0 : 32))
    x: (screenWidth - width) / 2
    y: sheet ? screenHeight - height : (screenHeight - height) / 2
    closePolicy: card.saving ? Popup.NoAutoClose
               : sheet ? Popup.CloseOnEscape : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, details.sheet ? 0.58 : 0.54) }

    background: Item {
        AtmosphereCardSurface {
            anchors.fill: parent
            // The sheet's lower corners go below the screen's edge.
            anchors.bottomMargin: details.sheet ? -24 : 0
            radius: 24
            color: Theme.dialogBackground
            outlineWidth: 1
            outlineColor: Theme.dialogOutline
        }
    }

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            width: parent.width
            spacing: 16
            Item {
                visible: details.sheet
                width: parent.width
                height: 28
                Rectangle {
                    objectName: "subscription-details-drag-handle"
                    anchors.centerIn: parent
                    width: 36; height: 4; radius: 2
                    color: details.homeStyle.outline
                }
            }
            MobileSubscriptionCard {
                id: card
                width: parent.width
                model: details.model
                homeStyle: details.homeStyle
                focusedView: true
                prominent: false
                onCloseRequested: details.close()
                onRenewRequested: details.model.renew()
            }
        }
    }
}
