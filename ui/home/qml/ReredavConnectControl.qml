// The big connect button: a filled button whose icon shows a spinner while busy, the power mark
// while the tunnel is up, and the power or retry mark in a soft circle otherwise.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home

Button {
    id: control
    required property HomeStyle homeStyle
    property bool busy: false
    property bool healthy: false
    property bool warning: false
    // "wide", "narrow" or "" outside a panel.
    property string panel: "wide"

    readonly property color contentColour: homeStyle.connectColor("content", healthy, enabled)
    readonly property color baseColour: homeStyle.connectColor("base", healthy, enabled)

    implicitWidth: Math.max(panel === "wide" ? 240 : 0, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(56, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 30
    rightPadding: 30
    topPadding: 14
    bottomPadding: 14
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Row {
        spacing: 8
        Item {
            id: iconBox
            width: 28
            height: 28
            anchors.verticalCenter: parent.verticalCenter

            BusyIndicator {
                objectName: "connect-busy-spinner"
                anchors.centerIn: parent
                width: 20
                height: 20
                visible: control.busy && !control.homeStyle.reducedMotion
                running: visible
            }
            Text {
                objectName: "connect-busy-dots"
                anchors.centerIn: parent
                visible: control.busy && control.homeStyle.reducedMotion
                text: "•••"
                color: control.contentColour
                font.family: control.homeStyle.fontFamily
                font.pixelSize: control.homeStyle.smallSize
            }
            Rectangle {
                objectName: control.healthy ? "disconnect" : "connect-power-mark"
                visible: !control.busy
                anchors.centerIn: parent
                width: control.healthy ? 18 : 28
                height: width
                radius: width / 2
                color: control.healthy ? "transparent"
                                       : Qt.rgba(control.contentColour.r, control.contentColour.g,
                                                 control.contentColour.b, 0.07)
                // The power or retry mark, drawn with two strokes.
                Rectangle {
                    anchors.centerIn: parent
                    width: 14
                    height: 14
                    radius: control.warning ? 3 : 7
                    color: "transparent"
                    border.width: 2
                    border.color: control.contentColour
                }
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: parent.height / 2 - 9
                    width: 2
                    height: 8
                    visible: !control.warning
                    color: control.contentColour
                }
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            color: control.contentColour
            font.family: control.homeStyle.fontFamily
            font.pixelSize: control.homeStyle.buttonLabelSize
            font.weight: Font.DemiBold
        }
    }

    background: Rectangle {
        radius: 14
        color: control.down ? Qt.tint(control.baseColour, Qt.rgba(control.contentColour.r,
                                                                  control.contentColour.g,
                                                                  control.contentColour.b, 0.12))
                            : control.baseColour
        border.width: control.visualFocus && !control.healthy ? 2 : 0
        border.color: control.homeStyle.primary
    }
}
