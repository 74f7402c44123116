// The change lines of an offered update under "Что нового:", in a light translucent frame:
// a long list (more than `collapsedCount` lines) shows its first lines and a toggle that opens
// and closes the rest. An empty list shows nothing and takes no space.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Rectangle {
    id: view
    // The lines, in order.
    property var changes: []
    property int collapsedCount: 2
    property bool expanded: false
    readonly property bool isLong: changes.length > collapsedCount
    readonly property var shownLines: isLong && !expanded ? changes.slice(0, collapsedCount) : changes

    objectName: "update-changelog-container"
    visible: changes.length > 0
    implicitHeight: visible ? lines.implicitHeight + 16 : 0
    radius: 10
    color: Theme.tone(Theme.dark, Qt.rgba(0, 0, 0, 0.22), Qt.rgba(1, 1, 1, 0.55))
    border.width: 1
    border.color: Theme.tone(Theme.dark, Qt.rgba(1, 1, 1, 0.12), Qt.rgba(0, 0, 0, 0.08))

    Column {
        id: lines
        x: 10
        y: 8
        width: view.width - 20
        spacing: 4

        AtmosphereText {
            objectName: "changelog-heading"
            text: "Что нового:"
            role: "listTileSubtitle"
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Repeater {
            model: view.shownLines
            Row {
                objectName: "changelog-item-" + index
                width: lines.width
                spacing: 8
                Rectangle {
                    y: 8
                    width: 6
                    height: 6
                    radius: 3
                    color: Theme.primary
                }
                AtmosphereText {
                    width: parent.width - 14
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: modelData
                    role: "listTileSubtitle"
                    color: Theme.text
                    wrapMode: Text.WordWrap
                }
            }
        }
        AtmosphereButton {
            objectName: "changelog-expand-toggle"
            visible: view.isLong
            variant: "text"
            text: view.expanded ? "Свернуть ▲" : "Подробнее ▼"
            Accessible.name: view.expanded ? "Свернуть" : "Подробнее"
            onClicked: view.expanded = !view.expanded
        }
    }
}
