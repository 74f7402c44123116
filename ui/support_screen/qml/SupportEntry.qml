// One support entry in the list-entry style of the design system: an icon in the secondary text
// colour, a title over an optional subtitle, and a chevron (or a small progress indicator).
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AbstractButton {
    id: entry
    property string iconName
    property string title
    property string subtitle
    property bool busy: false

    implicitHeight: Math.max(56, texts.implicitHeight + 16)
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle

    background: Rectangle {
        radius: 10
        color: entry.hovered && entry.enabled
               ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06) : "transparent"
    }
    AtmosphereFocusRing { control: entry; controlRadius: 10 }
    contentItem: Item {
        AtmosphereIcon {
            id: leading
            x: 12
            width: 22
            height: 22
            anchors.verticalCenter: parent.verticalCenter
            name: entry.iconName
            color: Theme.onSurfaceVariant
        }
        Column {
            id: texts
            anchors.left: leading.right
            anchors.leftMargin: 16
            anchors.right: trailing.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            AtmosphereText {
                objectName: entry.objectName + "-title"
                width: parent.width
                text: entry.title
                role: "listTileTitle"
                color: Theme.onSurface
            }
            AtmosphereText {
                width: parent.width
                visible: text.length > 0
                text: entry.subtitle
                role: "listTileSubtitle"
                color: Theme.onSurfaceVariant
                wrapMode: Text.WordWrap
            }
        }
        Item {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            AtmosphereIcon {
                anchors.fill: parent
                visible: !entry.busy
                name: "chevron"
                color: Theme.onSurfaceVariant
            }
            AtmosphereSpinner {
                objectName: entry.objectName + "-progress"
                anchors.fill: parent
                visible: entry.busy
                color: Theme.primary
            }
        }
    }
}
