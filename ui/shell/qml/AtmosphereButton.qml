// A design-system button on the painted atmosphere surface: filled (primary) or outlined, with
// keyboard focus, the button role for accessibility and the label in the theme's type scale.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Button {
    id: control

    property bool filled: false
    property bool disconnect: false
    // Inside the shell's secondary pages the button is drawn in glass.
    readonly property bool glass: ShellMetrics.glassAt(control)
    readonly property var glassLook: Theme.glassButton(!filled, !enabled, visualFocus, hovered, down)
    // The type scale role of the label.
    property string textRole: glass ? "glassButton" : filled ? "filledButton" : "outlinedButton"

    implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: glass ? 22 : 16
    rightPadding: glass ? 22 : 16
    topPadding: 12
    bottomPadding: 12
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: control.glass ? glassSurface : surface

    Rectangle {
        id: glassSurface
        objectName: control.objectName.length > 0 ? control.objectName + "-glass" : ""
        visible: control.glass
        implicitWidth: 48
        implicitHeight: 48
        radius: 14
        color: control.glassLook.background
        border.color: control.glassLook.outline
        border.width: control.glassLook.outlineWidth
    }

    AtmosphereButtonSurface {
        id: surface
        visible: !control.glass
        implicitWidth: 48
        implicitHeight: 48
        height: control.height + shadowMargin
        width: control.width
        filled: control.filled
        disconnect: control.disconnect
        highlighted: control.highlighted
        pressed: control.down
        hovered: control.hovered
        focused: control.visualFocus
        disabled: !control.enabled
        dark: Theme.dark
        reducedMotion: Theme.reducedMotion
    }

    contentItem: Text {
        objectName: control.objectName.length > 0 ? control.objectName + "-label" : ""
        text: control.text
        font: Theme.font(control.textRole)
        color: control.glass ? control.glassLook.foreground : surface.contentColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        transform: Translate { y: control.glass ? 0 : surface.pressOffset }
    }
}
