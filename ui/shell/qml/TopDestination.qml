// One destination of the wide header: the label with an underline under the selected one.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AbstractButton {
    id: control

    property string label
    property bool selected: false

    readonly property color tone: selected ? Theme.onSurface : Theme.onSurfaceVariant

    padding: 10
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    checkable: false
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.selected: selected

    background: Rectangle {
        radius: 6
        color: Theme.onSurface
        opacity: control.down ? 0.1 : control.hovered ? 0.05 : 0
    }
    AtmosphereFocusRing { control: control; controlRadius: 6 }
    contentItem: Column {
        spacing: 4
        Text {
            text: control.label
            textFormat: Text.PlainText
            font: Theme.font("topDestination", control.selected ? 600 : 500)
            color: control.tone
        }
        Rectangle {
            objectName: "underline"
            width: parent.width
            height: 2
            color: control.selected ? control.tone : "transparent"
        }
    }
}
