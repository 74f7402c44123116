// A button of the home: text, tonal, outlined or filled, drawn by the design system's button
// (in glass inside a glass scope), with a small spinner in place of its label while `spinning`.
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

    variant: kind

    contentItem: Item {
        implicitWidth: button.spinning ? 16 : label.implicitWidth
        implicitHeight: Math.max(16, label.implicitHeight)
        Text {
            id: label
            objectName: button.objectName.length > 0 ? button.objectName + "-label" : ""
            anchors.centerIn: parent
            visible: !button.spinning
            text: button.text
            color: button.contentColor
            font: Theme.font(button.textRole)
            transform: Translate { y: button.pressOffset }
        }
        BusyIndicator {
            anchors.centerIn: parent
            width: 16
            height: 16
            visible: button.spinning
            running: visible && !button.homeStyle.reducedMotion
        }
    }
}
