// A design-system button: filled (primary) or outlined on the painted atmosphere surface, a text
// or tonal button, or one tinted in a colour of meaning (`tint`: a fill at 14 %, the label in
// the colour, an outline at 55 %), with the focus ring, the button role for accessibility and
// the label in the theme's type scale. Inside a glass scope every variant but the tinted one
// takes the glass look, except a card's main button (`main`), which keeps the connect control's
// look there too: the painted filled surface with 14 px corners, at least 56 px high.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Button {
    id: control

    property bool filled: false
    property bool main: false
    property bool disconnect: false
    // "filled", "outlined", "text", "tonal" or "tinted".
    property string variant: filled ? "filled" : "outlined"
    // The colour of a tinted button.
    property color tint: Theme.primary
    // A line icon (AtmosphereIcon's names) drawn before the label; none when empty.
    property string iconName: ""
    readonly property bool tinted: variant === "tinted"
    readonly property bool onSurface: variant === "filled" || variant === "outlined"
    // Inside the shell's secondary pages, titled sections and the prompt card: glass.
    readonly property bool glass: !main && (control.parent, ShellMetrics.glassAt(control))
    readonly property var interaction: ({ disabled: !enabled, focused: visualFocus,
                                          hovered: hovered, pressed: down })
    readonly property var glassLook: Theme.glassButton(Theme.dark, variant !== "filled", interaction)
    // The frame of a text or tonal button.
    readonly property var look: Theme.textButtonLook(Theme.dark, glass, variant === "tonal",
                                                     interaction)
    readonly property bool paintedSurface: onSurface && !glass
    // What the label and icons are drawn in, and how far the pressed surface sinks.
    readonly property color contentColor: paintedSurface ? surface.contentColor
                                          : onSurface ? glassLook.foreground
                                          : tinted ? tint : look.foreground
    readonly property real pressOffset: paintedSurface ? surface.pressOffset : 0
    // The type scale role of the label.
    property string textRole: main ? "connectButton"
                              : variant === "text" ? (glass ? "glassTextButton" : "textButton")
                              : glass ? "glassButton"
                              : variant === "filled" || variant === "tonal" ? "filledButton"
                              : "outlinedButton"

    // The background's implicit size is the minimum size of the variant.
    implicitWidth: Math.max(implicitBackgroundWidth,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: main ? 30 : variant === "text" ? 12 : glass ? 22 : 16
    rightPadding: leftPadding
    topPadding: main ? 14 : variant === "text" ? 8 : 12
    bottomPadding: topPadding
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text

    // One background holds the three looks, so the variant or the glass flag may change while
    // the button lives.
    background: Item {
        implicitWidth: control.onSurface ? 48 : control.look.minWidth
        implicitHeight: control.main ? 56 : control.onSurface ? 48 : control.look.minHeight

        Rectangle {
            id: glassSurface
            objectName: control.objectName.length > 0 ? control.objectName + "-glass" : ""
            anchors.fill: parent
            visible: control.onSurface && control.glass
            radius: 14
            color: control.glassLook.background
            border.color: control.glassLook.outline
            border.width: control.glassLook.outlineWidth
        }

        Rectangle {
            id: frame
            objectName: control.objectName.length > 0 ? control.objectName + "-frame" : ""
            anchors.fill: parent
            visible: !control.onSurface
            radius: control.tinted ? 14 : control.look.radius
            color: control.tinted ? Qt.rgba(control.tint.r, control.tint.g, control.tint.b,
                                            control.down ? 0.22 : control.hovered ? 0.18 : 0.14)
                                  : control.look.background
            border.color: control.tinted ? Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.55)
                                         : control.look.outline
            border.width: control.tinted ? 1 : control.look.outlineWidth
        }

        AtmosphereButtonSurface {
            id: surface
            visible: control.paintedSurface
            height: parent.height + shadowMargin
            width: parent.width
            cornerRadius: control.main ? 14 : -1
            filled: control.variant === "filled"
            disconnect: control.disconnect
            highlighted: control.highlighted
            pressed: control.down
            hovered: control.hovered
            focused: control.visualFocus
            disabled: !control.enabled
            dark: Theme.dark
            reducedMotion: Theme.reducedMotion
        }
    }

    AtmosphereFocusRing {
        control: control
        controlRadius: control.main ? 14
                     : control.onSurface ? (control.glass ? 14 : control.variant === "filled" ? 8 : 12)
                     : control.tinted ? 14 : control.look.radius
    }

    contentItem: Text {
        objectName: control.objectName.length > 0 ? control.objectName + "-label" : ""
        text: control.text
        textFormat: Text.PlainText
        font: Theme.font(control.textRole)
        color: control.contentColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        leftPadding: control.iconName.length > 0 ? 26 : 0
        transform: Translate { y: control.pressOffset }

        AtmosphereIcon {
            visible: control.iconName.length > 0
            name: control.iconName
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            x: Math.max(0, (parent.width - parent.implicitWidth) / 2)
            color: control.contentColor
        }
    }
}
