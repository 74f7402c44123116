// One row of the connection options: an icon, a caption over a value, and a chevron.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AbstractButton {
    id: row
    property string iconName
    property string caption
    property string value
    property color muted
    property color strong

    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(48, texts.implicitHeight + 8)
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: caption + ": " + value

    background: Rectangle {
        radius: 8
        color: Theme.onSurface
        opacity: row.down ? 0.08 : row.hovered ? 0.04 : 0
    }
    AtmosphereFocusRing { control: row; controlRadius: 8 }
    contentItem: Item {
        AtmosphereIcon {
            id: leading
            width: 20
            height: 20
            anchors.verticalCenter: parent.verticalCenter
            name: row.iconName
            color: row.muted
        }
        Column {
            id: texts
            anchors { left: leading.right; leftMargin: 16; right: chevron.left; verticalCenter: parent.verticalCenter }
            Text { text: row.caption; textFormat: Text.PlainText; font: Theme.font("optionCaption"); color: row.muted }
            Text {
                objectName: "value"
                text: row.value
                textFormat: Text.PlainText
                font: Theme.font("optionValue")
                color: row.strong
            }
        }
        AtmosphereIcon {
            id: chevron
            width: 20
            height: 20
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            name: "chevron"
            color: row.muted
        }
    }
}
