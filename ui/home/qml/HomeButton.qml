// A secondary button of the home: text, tonal, outlined or filled, its label in the theme's
// type scale.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

Button {
    id: button
    required property HomeStyle homeStyle
    // "text", "tonal", "outlined" or "filled".
    property string kind: "text"
    property bool spinning: false
    // A method's result is not tracked by the binding, so each one that asks HomeStyle for a
    // colour also reads `dark` and is evaluated again when the theme changes.
    property color ink: kind === "filled" ? (homeStyle.dark, homeStyle.connectColor("content",
                                                                                     false, enabled))
                                          : homeStyle.primary

    leftPadding: kind === "text" ? 10 : 18
    rightPadding: leftPadding
    topPadding: 8
    bottomPadding: 8
    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Item {
        implicitWidth: spinning ? 16 : label.implicitWidth
        implicitHeight: Math.max(16, label.implicitHeight)
        Text {
            id: label
            anchors.centerIn: parent
            visible: !button.spinning
            text: button.text
            color: button.enabled ? button.ink : button.homeStyle.muted
            font: Theme.font("textButton", Font.DemiBold)
        }
        BusyIndicator {
            anchors.centerIn: parent
            width: 16
            height: 16
            visible: button.spinning
            running: visible && !button.homeStyle.reducedMotion
        }
    }
    background: Rectangle {
        radius: button.kind === "text" ? 8 : 12
        color: button.kind === "filled" ? (button.homeStyle.dark,
                                           button.homeStyle.connectColor("base", false, button.enabled))
             : button.kind === "tonal" ? button.homeStyle.secondaryContainer
             : button.down || button.hovered ? Qt.rgba(button.ink.r, button.ink.g, button.ink.b, 0.08)
             : "transparent"
        border.width: button.kind === "outlined" ? 1 : (button.visualFocus ? 2 : 0)
        border.color: button.kind === "outlined" ? button.homeStyle.outline : button.homeStyle.primary
    }
}
