// A choice of one value: a segmented button while every label fits a segment of equal width,
// a vertical list of outlined buttons otherwise. `segments` holds {value, label} objects.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Item {
    id: selector

    property var segments: []
    property var selected: []
    // Called with an array holding exactly one value.
    signal selectionChanged(var values)

    readonly property font labelFont: Theme.font("choiceLabel")
    readonly property bool glass: (selector.parent, ShellMetrics.glassAt(selector))
    readonly property bool segmented: ShellMetrics.choiceSegmented(
        segments.map(s => s.label), labelFont, width)

    implicitHeight: segmented ? 48 : list.implicitHeight

    function isSelected(value) { return selected.indexOf(value) >= 0 }

    Row {
        id: segmentRow
        objectName: "choice-segmented"
        visible: selector.segmented
        width: parent.width
        Repeater {
            model: selector.segments
            delegate: AbstractButton {
                id: segment
                required property var modelData
                required property int index
                // In glass the selected segment is tinted with the ink colour and every segment
                // has the glass line; otherwise the theme's secondary container and line.
                readonly property var look: Theme.segmentLook(
                    Theme.dark, selector.glass, checked,
                    { disabled: !enabled, focused: visualFocus, hovered: hovered, pressed: down })
                objectName: "choice-segment-" + modelData.value
                width: selector.width / selector.segments.length
                height: look.minHeight
                // Shown from `selected` only: a press reports the choice and never toggles the
                // segment by itself, so the shown state cannot part from the chosen one.
                checked: selector.isSelected(modelData.value)
                Accessible.checkable: true
                hoverEnabled: true
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.label
                Accessible.checked: checked
                onClicked: selector.selectionChanged([modelData.value])
                AtmosphereFocusRing { control: segment; controlRadius: segment.look.radius }
                background: Rectangle {
                    objectName: segment.objectName + "-frame"
                    radius: segment.look.radius
                    color: segment.look.background
                    border.width: segment.look.outlineWidth
                    border.color: segment.look.outline
                }
                contentItem: Text {
                    text: segment.modelData.label
                    textFormat: Text.PlainText
                    font: selector.labelFont
                    color: segment.look.foreground
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }

    Column {
        id: list
        objectName: "choice-list"
        visible: !selector.segmented
        width: parent.width
        spacing: 8
        Repeater {
            model: selector.segments
            delegate: AbstractButton {
                id: item
                required property var modelData
                readonly property bool chosen: selector.isSelected(modelData.value)
                objectName: "choice-item-" + modelData.value
                width: list.width
                padding: 12
                hoverEnabled: true
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.label
                Accessible.checked: chosen
                Accessible.selected: chosen
                onClicked: selector.selectionChanged([modelData.value])
                AtmosphereFocusRing { control: item; controlRadius: selector.glass ? 14 : 12 }
                background: Item {
                    // In glass an unchosen item lets the background show through, as the glass
                    // theme's outlined buttons do.
                    Rectangle {
                        anchors.fill: parent
                        visible: !Theme.dark
                        radius: selector.glass ? 14 : 12
                        color: item.chosen ? Theme.secondaryContainer
                                           : selector.glass ? "transparent" : Theme.surface
                        border.width: item.visualFocus ? (selector.glass ? 1.5 : 2) : 1
                        border.color: item.visualFocus ? (selector.glass ? Theme.glassFocusLine : Theme.primary)
                                                       : selector.glass ? Theme.glassLine : Theme.outlineVariant
                    }
                    AtmosphereButtonSurface {
                        anchors.fill: parent
                        visible: Theme.dark
                        highlighted: item.chosen
                        hovered: item.hovered
                        pressed: item.down
                        focused: item.visualFocus
                        dark: Theme.dark
                        reducedMotion: Theme.reducedMotion
                    }
                }
                contentItem: Row {
                    spacing: 12
                    AtmosphereIcon {
                        width: 20
                        height: 20
                        anchors.verticalCenter: parent.verticalCenter
                        name: item.chosen ? "check" : "circle"
                        color: Theme.onSurface
                    }
                    Text {
                        width: item.availableWidth - 32
                        anchors.verticalCenter: parent.verticalCenter
                        text: item.modelData.label
                        textFormat: Text.PlainText
                        font: selector.labelFont
                        color: Theme.onSurface
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
