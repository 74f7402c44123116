// A notice: an icon and a message on a faint primary box.
import QtQuick
import Vantora.Ui

Rectangle {
    id: notice
    property string message
    property string icon: "info"

    implicitHeight: row.implicitHeight + 32
    radius: 12
    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06)
    Accessible.role: Accessible.StaticText
    Accessible.name: message

    Row {
        id: row
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        AtmosphereIcon { width: 20; height: 20; name: notice.icon; color: Theme.primary }
        AtmosphereText {
            width: parent.width - 32
            text: notice.message
            role: "notice"
            color: Theme.onSurfaceVariant
            wrapMode: Text.WordWrap
        }
    }
}
