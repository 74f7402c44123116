// A modal question with a cancel and a confirm button; any way of closing it other than the
// confirm button answers no. It opens on the cancel, so a stray Enter confirms nothing.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AtmosphereDialog {
    id: dialog
    property string message
    property string confirmText
    property string confirmKey
    signal answered(bool confirmed)

    property bool confirmedNow: false

    initialFocus: cancelButton

    onAboutToShow: confirmedNow = false
    onClosed: answered(confirmedNow)

    AtmosphereText {
        width: dialog.textWidth
        text: dialog.message
        role: "dialogContent"
        color: Theme.dialogContent
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    actions: [
        AtmosphereButton {
            id: cancelButton
            objectName: dialog.objectName.length > 0 ? dialog.objectName + "-cancel-button" : ""
            text: qsTr("Отмена")
            onClicked: dialog.close()
        },
        AtmosphereButton {
            objectName: dialog.confirmKey
            filled: true
            text: dialog.confirmText
            onClicked: {
                dialog.confirmedNow = true
                dialog.close()
            }
        }
    ]
}
