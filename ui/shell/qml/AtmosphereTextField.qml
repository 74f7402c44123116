// A text field of the design system: filled, with a line that thickens on focus; inside a glass
// scope the fill is translucent, so the background shows through, and the lines are the glass
// line colours.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

TextField {
    id: field

    readonly property bool glass: (field.parent, ShellMetrics.glassAt(field))
    readonly property var look: Theme.fieldLook(Theme.dark, glass,
                                                { disabled: !enabled, focused: activeFocus })

    implicitHeight: Math.max(look.minHeight, contentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    font: Theme.font("bodyMedium")
    color: look.foreground
    placeholderTextColor: Qt.rgba(look.foreground.r, look.foreground.g, look.foreground.b, 0.6)
    selectionColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.3)
    selectedTextColor: look.foreground
    Accessible.role: Accessible.EditableText

    background: Rectangle {
        objectName: field.objectName.length > 0 ? field.objectName + "-frame" : ""
        implicitWidth: 120
        implicitHeight: field.look.minHeight
        radius: field.look.radius
        color: field.look.background
        border.color: field.look.outline
        border.width: field.look.outlineWidth
    }
}
