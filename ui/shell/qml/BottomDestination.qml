// One destination of the bottom bar: icon over label, the selected one on its indicator.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AbstractButton {
    id: control

    property string label
    property string iconName
    property bool selected: false
    property bool labelShown: true

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.selected: selected
    ToolTip.visible: hovered
    ToolTip.text: label
    ToolTip.delay: 700

    background: Item {}
    contentItem: Column {
        spacing: 4
        Item {
            width: parent.width
            height: 32
            Rectangle {
                objectName: "indicator"
                anchors.centerIn: parent
                width: 56
                height: 32
                radius: 16
                visible: control.selected
                color: Theme.tone(Theme.dark, Qt.rgba(1, 1, 1, 0.12), Qt.rgba(0x17 / 255, 0x22 / 255, 0x34 / 255, 0.08))
            }
            // The ring goes round the indicator's place, selected or not.
            Item {
                anchors.centerIn: parent
                width: 56
                height: 32
                AtmosphereFocusRing { control: control; controlRadius: 16 }
            }
            AtmosphereIcon {
                anchors.centerIn: parent
                width: 24
                height: 24
                name: control.iconName
                color: control.selected ? Theme.onSurface : Theme.onSurfaceVariant
            }
        }
        AtmosphereText {
            width: parent.width
            visible: control.labelShown
            horizontalAlignment: Text.AlignHCenter
            text: control.label
            role: "bottomBarLabel"
            font: Theme.font("bottomBarLabel", control.selected ? 600 : 400)
            color: control.selected ? Theme.onSurface : Theme.onSurfaceVariant
            elide: Text.ElideRight
        }
    }
}
