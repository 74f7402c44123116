// One group of the settings screen: transparent under a thin line when embedded in the shell,
// a rounded outlined card on a page of its own.
import QtQuick
import Vantora.Ui

Item {
    id: card
    property bool embedded: false
    default property alias content: body.data

    // The page surface's card look: its colour, corners and line.
    readonly property Item pageSurface: (card.parent, ShellMetrics.pageSurfaceAt(card))
    readonly property var look: pageSurface ? pageSurface.look.card
                                            : Theme.pageSurface(Theme.dark, card.embedded).card

    implicitHeight: body.implicitHeight + 24

    Rectangle {
        objectName: card.objectName.length > 0 ? card.objectName + "-frame" : ""
        anchors.fill: parent
        visible: !card.embedded
        radius: card.look.radius
        color: card.look.background
        border.width: card.look.outlineWidth
        border.color: card.look.outline
    }
    Rectangle {
        visible: card.embedded
        width: parent.width
        height: 1
        color: Theme.tone(Theme.dark, Qt.rgba(1, 1, 1, 0.14), Qt.rgba(0x17 / 255, 0x22 / 255, 0x34 / 255, 0.12))
    }
    Column {
        id: body
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8
    }
}
