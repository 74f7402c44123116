// A compact chip with a label: on a page surface it takes the surface's chip look, elsewhere the
// theme's, in glass when a glass scope is above it.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AbstractButton {
    id: chip

    readonly property Item pageSurface: (chip.parent, ShellMetrics.pageSurfaceAt(chip))
    readonly property bool glass: (chip.parent, ShellMetrics.glassAt(chip))
    readonly property var look: pageSurface ? pageSurface.look.chip
                                            : Theme.chipLook(Theme.dark, glass)

    implicitWidth: Math.max(look.minWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(look.minHeight, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: Rectangle {
        objectName: chip.objectName.length > 0 ? chip.objectName + "-frame" : ""
        radius: chip.look.radius
        color: chip.look.background
        border.width: chip.look.outlineWidth
        border.color: chip.look.outline
        // The press and hover overlay in the label colour.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: chip.look.foreground
            opacity: chip.down ? 0.1 : chip.hovered ? 0.08 : 0
        }
    }
    AtmosphereFocusRing { control: chip; controlRadius: chip.look.radius }
    contentItem: Text {
        objectName: chip.objectName.length > 0 ? chip.objectName + "-label" : ""
        text: chip.text
        textFormat: Text.PlainText
        font: Theme.font("chipLabel")
        color: chip.look.foreground
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignHCenter
    }
}
