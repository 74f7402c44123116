// A design-system button on the painted atmosphere surface: filled (primary) or outlined, with
// keyboard focus, the button role for accessibility and the label in the theme's type scale.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Button {
    id: control

    property bool filled: false
    property bool disconnect: false
    // The type scale role of the label.
    property string textRole: filled ? "filledButton" : "outlinedButton"

    implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: AtmosphereButtonSurface {
        id: surface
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
        color: surface.contentColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        transform: Translate { y: surface.pressOffset }
    }
}
