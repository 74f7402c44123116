// An empty state: an icon on a soft box, a title and a message, centred.
import QtQuick
import Vantora.Ui

Item {
    id: empty
    property string title
    property string message
    property string icon: "info"

    implicitHeight: column.implicitHeight + 64
    Accessible.role: Accessible.StaticText
    Accessible.name: title

    Column {
        id: column
        x: 24
        y: 32
        width: parent.width - 48
        spacing: 0
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 60
            height: 60
            radius: 20
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
            AtmosphereIcon { anchors.centerIn: parent; width: 28; height: 28; name: empty.icon; color: Theme.primary }
        }
        Item { width: 1; height: 20 }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: empty.title
            textFormat: Text.PlainText
            font: Theme.font("titleMedium")
            color: Theme.text
            wrapMode: Text.WordWrap
        }
        Item { width: 1; height: 8 }
        AtmosphereText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: empty.message
            role: "emptyStateMessage"
            color: Theme.onSurfaceVariant
            wrapMode: Text.WordWrap
        }
    }
}
