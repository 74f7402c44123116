// A button of the home: text, tonal, outlined or filled, drawn by the design system's button
// (in glass inside a glass scope), with an optional line icon before its label, and the
// design system's spinner in place of its label while `spinning`.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

AtmosphereButton {
    id: button
    required property HomeStyle homeStyle
    // "text", "tonal", "outlined" or "filled".
    property string kind: "text"
    property bool spinning: false
    property real iconSize: 18
    property real spinnerSize: 18

    variant: kind

    contentItem: Item {
        implicitWidth: button.spinning ? button.spinnerSize : row.implicitWidth
        implicitHeight: Math.max(button.spinnerSize, row.implicitHeight)
        Row {
            id: row
            anchors.centerIn: parent
            visible: !button.spinning
            spacing: 8
            transform: Translate { y: button.pressOffset }
            AtmosphereIcon {
                objectName: button.objectName.length > 0 ? button.objectName + "-icon" : ""
                visible: button.iconName !== ""
                width: button.iconSize
                height: button.iconSize
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                color: button.contentColor
            }
            Text {
                id: label
                objectName: button.objectName.length > 0 ? button.objectName + "-label" : ""
                visible: text !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                color: button.contentColor
                font: Theme.font(button.textRole)
            }
        }
        AtmosphereSpinner {
            anchors.centerIn: parent
            width: button.spinnerSize
            height: button.spinnerSize
            visible: button.spinning
            running: !button.homeStyle.reducedMotion
            color: button.contentColor
        }
    }
}
