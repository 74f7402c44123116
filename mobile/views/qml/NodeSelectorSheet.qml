// The node choice of the advanced layout: a bottom sheet with the primary and the backup server,
// the selected one marked; a tap selects it and closes the sheet (no reconnect).
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

Popup {
    id: sheet
    required property MobileHomeModel model
    required property HomeStyle homeStyle
    readonly property real screenWidth: T.Overlay.overlay ? T.Overlay.overlay.width : 0
    readonly property real screenHeight: T.Overlay.overlay ? T.Overlay.overlay.height : 0

    objectName: "node-selector-sheet"
    modal: true
    padding: 24
    width: Math.min(520, screenWidth)
    height: Math.min(implicitHeight, screenHeight)
    x: (screenWidth - width) / 2
    y: screenHeight - height
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.58) }
    background: AtmosphereCardSurface {
        anchors.fill: parent
        anchors.bottomMargin: -24
        radius: 24
        color: Theme.dialogBackground
        outlineWidth: 1
        outlineColor: Theme.dialogOutline
    }

    component NodeRow: AbstractButton {
        id: row
        property string nodeId
        property string name
        property string detail
        objectName: "node-" + nodeId
        width: parent.width
        padding: 12
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        Accessible.role: Accessible.Button
        Accessible.name: name
        onClicked: { sheet.model.selectNode(nodeId, name); sheet.close() }
        contentItem: Row {
            spacing: 12
            Column {
                width: row.availableWidth - 32
                AtmosphereText { text: row.name; role: "listTileTitle"; color: sheet.homeStyle.titleText }
                AtmosphereText { text: row.detail; role: "listTileSubtitle"; color: sheet.homeStyle.muted }
            }
            AtmosphereIcon {
                objectName: row.objectName + "-selected"
                visible: sheet.model.selectedNodeId === row.nodeId
                anchors.verticalCenter: parent.verticalCenter
                width: 20; height: 20
                name: "check"
                color: sheet.homeStyle.primary
            }
        }
    }

    contentItem: Column {
        spacing: 8
        AtmosphereText {
            text: "Выбор узла Vantora"
            role: "dialogTitle"
            color: sheet.homeStyle.titleText
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        NodeRow { nodeId: "nl-primary-hy2"; name: "Основной сервер"; detail: "Высокая скорость и надёжность" }
        NodeRow { nodeId: "nl-backup-xhttp"; name: "Резервный сервер"; detail: "Стабильная работа при ограничениях сети" }
    }
}
