// The big connect button: a filled button whose icon shows the design system's spinner while
// busy (three still dots with reduced motion), the power mark while the tunnel is up, and the
// power or retry mark in a soft circle otherwise.
//
// A press from the keyboard disables the button while the connect or disconnect it started runs,
// and a disabled item loses the focus: the page keeps the keyboard for it and hands it back once
// it is enabled again (the window's KeyboardFocusKeeper hands it back as the keyboard's). So the
// button remembers that the keyboard came by Tab and has stayed (`keyboardHeld`), and keeps its
// ring while the page holds the keyboard for it. The mouse, or the keyboard moving on, ends that.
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
    property bool keyboardHeld: false
    // Whether the button shows that the keyboard is on it: its visual focus, or, while it is
    // disabled, the page holding the keyboard for it.
    readonly property bool showsFocus: visualFocus
                                       || keyboardHeld && !enabled && focus
                                          && (Window.activeFocusItem, keyboardWaitsAbove())

    function keyboardWaitsAbove() {
        for (let at = control.parent; at; at = at.parent) {
            if (at === Window.activeFocusItem) return true
        }
        return false
    }
    onVisualFocusChanged: if (visualFocus) keyboardHeld = true
    onFocusReasonChanged: if (focusReason === Qt.MouseFocusReason) keyboardHeld = false
    // Another control of the page took the keyboard.
    onFocusChanged: if (!focus) keyboardHeld = false

    implicitWidth: Math.max(panel === "wide" ? 240 : 0, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(56, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 30
    rightPadding: 30
    topPadding: 14
    bottomPadding: 14
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text

    // Each look of the icon fades in and out over 160 ms; with reduced motion it jumps.
    component Look: Item {
        property bool shown: false
        anchors.centerIn: parent
        opacity: shown ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            enabled: !control.homeStyle.reducedMotion
            NumberAnimation { duration: 160; easing.type: Easing.OutCubic }
        }
    }
    // The power or retry mark at 18 px inside a circle of the content colour at 7 %.
    component Circled: Look {
        property string mark
        width: 28
        height: 28
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Qt.rgba(control.contentColour.r, control.contentColour.g,
                           control.contentColour.b, 0.07)
        }
        AtmosphereIcon {
            anchors.centerIn: parent
            width: 18
            height: 18
            name: parent.mark
            color: control.contentColour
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
                objectName: "connect-busy-spinner"
                shown: control.busy && !control.homeStyle.reducedMotion
                width: 20
                height: 20
                AtmosphereSpinner {
                    anchors.fill: parent
                    color: control.contentColour
                }
            }
            Look {
                objectName: "connect-busy-dots"
                shown: control.busy && control.homeStyle.reducedMotion
                width: 20
                height: 20
                AtmosphereIcon {
                    anchors.fill: parent
                    name: "dots"
                    color: control.contentColour
                }
            }
            Look {
                objectName: "disconnect"
                shown: !control.busy && control.healthy
                width: 18
                height: 18
                AtmosphereIcon {
                    anchors.fill: parent
                    name: "power"
                    color: control.contentColour
                }
            }
            Circled {
                objectName: "connect-power-mark"
                shown: !control.busy && !control.healthy && !control.warning
                mark: "power"
            }
            Circled {
                objectName: "connect-retry-mark"
                shown: !control.busy && !control.healthy && control.warning
                mark: "refresh"
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            textFormat: Text.PlainText
            color: control.contentColour
            font: Theme.font("connectButton")
        }
    }

    AtmosphereFocusRing { control: control; controlRadius: 14; shown: control.showsFocus }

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
        focused: control.showsFocus && !control.healthy
        disabled: !control.enabled
        dark: control.homeStyle.dark
        reducedMotion: control.homeStyle.reducedMotion
    }
}
