// A modal question with a cancel and a confirm button; any way of closing it other than the
// confirm button answers no.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

SettingsDialog {
    id: dialog
    property string title
    property string message
    property string confirmText
    property string confirmKey
    signal answered(bool confirmed)

    property bool confirmedNow: false

    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onAboutToShow: confirmedNow = false
    onClosed: answered(confirmedNow)

    contentItem: Column {
        spacing: 16
        Text {
            width: dialog.availableWidth
            text: dialog.title
            font: Theme.font("dialogTitle")
            color: Theme.onSurface
            wrapMode: Text.WordWrap
        }
        Text {
            width: dialog.availableWidth
            text: dialog.message
            font: Theme.font("dialogContent")
            lineHeight: Theme.lineHeight("dialogContent")
            color: Theme.onSurfaceVariant
            wrapMode: Text.WordWrap
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            AtmosphereButton {
                text: qsTr("Отмена")
                onClicked: dialog.close()
            }
            AtmosphereButton {
                objectName: dialog.confirmKey
                filled: true
                text: dialog.confirmText
                onClicked: {
                    dialog.confirmedNow = true
                    dialog.close()
                }
            }
        }
    }
}
