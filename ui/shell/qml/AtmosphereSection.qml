// A titled glass section: a line along the top, a header row of icon and title, then the
// content stretched to the full width; the controls in it are drawn in glass.
import QtQuick
import Vantora.Ui

AtmosphereGlassScope {
    id: section
    property string title
    property string icon: "info"
    default property alias content: body.data

    readonly property color muted: Theme.tone(Theme.dark, "#A4B5C5", "#4A5D6E")

    implicitHeight: 1 + 14 + column.implicitHeight + 4

    Rectangle {
        objectName: "atmosphere-section-line"
        width: parent.width
        height: 1
        color: Theme.tone(Theme.dark, Qt.rgba(1, 1, 1, 0.14), Qt.rgba(0x17 / 255, 0x22 / 255, 0x34 / 255, 0.12))
    }
    Column {
        id: column
        y: 15
        width: parent.width
        spacing: 8
        Row {
            width: parent.width
            spacing: 10
            AtmosphereIcon {
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                name: section.icon
                color: Theme.tone(Theme.dark, "#9CCDD9", "#1E6F83")
            }
            AtmosphereText {
                objectName: "atmosphere-section-title"
                width: parent.width - 26
                text: section.title
                role: "atmosphereSectionTitle"
                color: section.muted
            }
        }
        Column {
            id: body
            width: parent.width
        }
    }
}
