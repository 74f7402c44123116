// A design-system button whose label follows a line icon (`iconName`), with the design system's
// spinner for work in progress: in the icon's place while `busy`, or in place of the icon and
// the label while `spinning`. An empty label leaves the icon alone. The content sinks with the
// pressed surface; the icon and the label are named after the button ("<name>-icon",
// "<name>-label").
import QtQuick
import Vantora.Ui

AtmosphereButton {
    id: button
    property bool busy: false
    property bool spinning: false
    property real iconSize: 18
    property real spinnerSize: 18
    // Whether the spinners turn (a screen that reduces motion stills them).
    property bool spinnerRunning: true

    contentItem: Item {
        implicitWidth: button.spinning ? button.spinnerSize : row.implicitWidth
        implicitHeight: Math.max(button.spinnerSize, row.implicitHeight)
        Row {
            id: row
            anchors.centerIn: parent
            visible: !button.spinning
            spacing: 8
            transform: Translate { y: button.pressOffset }
            AtmosphereSpinner {
                visible: button.busy
                width: button.spinnerSize
                height: button.spinnerSize
                anchors.verticalCenter: parent.verticalCenter
                running: button.spinnerRunning
                color: button.contentColor
            }
            AtmosphereIcon {
                objectName: button.objectName.length > 0 ? button.objectName + "-icon" : ""
                visible: !button.busy && button.iconName !== ""
                width: button.iconSize
                height: button.iconSize
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                color: button.contentColor
            }
            Text {
                objectName: button.objectName.length > 0 ? button.objectName + "-label" : ""
                visible: text !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                textFormat: Text.PlainText
                color: button.contentColor
                font: Theme.font(button.textRole)
            }
        }
        AtmosphereSpinner {
            anchors.centerIn: parent
            width: button.spinnerSize
            height: button.spinnerSize
            visible: button.spinning
            running: button.spinnerRunning
            color: button.contentColor
        }
    }
}
