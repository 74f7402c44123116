// The theme button of the shell's header: a sun in the dark theme, a moon in the light one.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AbstractButton {
    id: control
    objectName: "vuru-theme-toggle"

    readonly property string tip: Theme.dark ? "Светлая тема" : "Тёмная тема"

    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: tip
    ToolTip.visible: hovered || visualFocus
    ToolTip.text: tip
    ToolTip.delay: 500

    background: Rectangle {
        radius: width / 2
        color: Theme.onSurface
        opacity: control.down ? 0.12 : control.hovered ? 0.08 : 0
    }
    AtmosphereFocusRing { control: control; controlRadius: control.width / 2 }
    contentItem: Item {
        AtmosphereIcon {
            objectName: "vuru-theme-toggle-icon"
            anchors.centerIn: parent
            width: 22
            height: 22
            name: Theme.dark ? "sun" : "moon"
            color: Theme.onSurface
        }
    }
}
