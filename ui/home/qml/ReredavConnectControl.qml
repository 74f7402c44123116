// The big connect button: a filled button whose icon shows a spinner while busy, the power mark
// while the tunnel is up, and the power or retry mark in a soft circle otherwise.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

Button {
    id: control
    required property HomeStyle homeStyle
    property bool busy: false
    property bool healthy: false
    property bool warning: false
    // "wide", "narrow" or "" outside a panel.
    property string panel: "wide"

    // The surface's content colour follows the theme, the state and the disabled look.
    readonly property color contentColour: surface.contentColor

    implicitWidth: Math.max(panel === "wide" ? 240 : 0, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(56, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 30
    rightPadding: 30
    topPadding: 14
    bottomPadding: 14
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text

    // Each look of the icon fades in and out over 160 ms; with reduced motion it jumps.
    component Look: Item {
        property bool shown: false
        property bool reduced: false
        anchors.centerIn: parent
        opacity: shown ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            enabled: !reduced
            NumberAnimation { duration: 160; easing.type: Easing.OutCubic }
        }
    }
    // The power or retry mark, drawn with two strokes.
    component Mark: Item {
        property bool retry: false
        property color colour
        anchors.centerIn: parent
        width: 14
        height: 14
        Rectangle {
            anchors.fill: parent
            radius: parent.retry ? 3 : 7
            color: "transparent"
            border.width: 2
            border.color: parent.colour
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: -2
            width: 2
            height: 8
            visible: !parent.retry
            color: parent.colour
        }
    }

    contentItem: Row {
        spacing: 8
        Item {
            id: iconBox
            width: 28
            height: 28
            anchors.verticalCenter: parent.verticalCenter

            Look {
                reduced: control.homeStyle.reducedMotion
                objectName: "connect-busy-spinner"
                shown: control.busy && !control.homeStyle.reducedMotion
                width: 20
                height: 20
                BusyIndicator {
                    anchors.fill: parent
                    running: parent.visible
                }
            }
            Look {
                reduced: control.homeStyle.reducedMotion
                objectName: "connect-busy-dots"
                shown: control.busy && control.homeStyle.reducedMotion
                width: dots.implicitWidth
                height: dots.implicitHeight
                Text {
                    id: dots
                    text: "•••"
                    color: control.contentColour
                    font: Theme.font("notice")
                }
            }
            Look {
                reduced: control.homeStyle.reducedMotion
                objectName: "disconnect"
                shown: !control.busy && control.healthy
                width: 18
                height: 18
                Mark { colour: control.contentColour }
            }
            Look {
                reduced: control.homeStyle.reducedMotion
                objectName: "connect-power-mark"
                shown: !control.busy && !control.healthy && !control.warning
                width: 28
                height: 28
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: Qt.rgba(control.contentColour.r, control.contentColour.g,
                                   control.contentColour.b, 0.07)
                }
                Mark { colour: control.contentColour }
            }
            Look {
                reduced: control.homeStyle.reducedMotion
                objectName: "connect-retry-mark"
                shown: !control.busy && !control.healthy && control.warning
                width: 28
                height: 28
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: Qt.rgba(control.contentColour.r, control.contentColour.g,
                                   control.contentColour.b, 0.07)
                }
                Mark { retry: true; colour: control.contentColour }
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            color: control.contentColour
            font: Theme.font("connectButton")
        }
    }

    // The design system's painted surface: filled, in the disconnect look while the tunnel is
    // up and healthy; the shadow reaches below the button.
    background: AtmosphereButtonSurface {
        id: surface
        objectName: "vuru-connect-surface"
        implicitWidth: 48
        implicitHeight: 56
        width: control.width
        height: control.height + shadowMargin
        cornerRadius: 14
        filled: true
        disconnect: control.healthy
        pressed: control.down
        hovered: control.hovered
        focused: control.visualFocus && !control.healthy
        disabled: !control.enabled
        dark: control.homeStyle.dark
        reducedMotion: control.homeStyle.reducedMotion
    }
}
