// The keyboard focus of a design-system control: while the control shows visual focus (or what
// its holder says in `shown`), a 2 px ring in the theme's primary colour drawn 2 px outside it
// and following its corners, so it stands out against the page whatever the control's own fill.
// Holding the ring also lets Enter and Return press the control as Space does. Every button-like
// control of the design system holds one; views add none of their own.
import QtQuick
import Vantora.Ui

AtmosphereCardSurface {
    id: ring
    property Item control: null
    // Whether the ring is drawn: the control's visual focus, unless the control knows better.
    property bool shown: !!control && control.visualFocus
    // The control's corner radius; the ring keeps its distance around the corners too.
    property real controlRadius: 0
    readonly property real gap: 2

    objectName: control && control.objectName.length > 0 ? control.objectName + "-focus-ring" : ""
    anchors.fill: parent
    anchors.margins: -(gap + outlineWidth)
    radius: controlRadius > 0 ? controlRadius + gap + outlineWidth : 0
    outlineWidth: 2
    outlineColor: Theme.primary
    visible: shown
    Accessible.ignored: true

    AtmosphereKeyPress { target: ring.control }
}
