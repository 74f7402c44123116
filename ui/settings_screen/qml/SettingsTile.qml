// A settings row: a title over a subtitle, pressed as a whole, with a chevron, a progress ring,
// or a switch at the end.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AbstractButton {
    id: tile
    property string title
    property string subtitle
    property bool busy: false
    // A switch at the end instead of the chevron; `checked` shows the stored value.
    property bool isSwitch: false
    property bool showChevron: true
    signal toggledTo(bool value)

    // The page surface's list tile look: paddings (none at the sides when embedded) and colours.
    readonly property Item pageSurface: (tile.parent, ShellMetrics.pageSurfaceAt(tile))
    readonly property var look: pageSurface ? pageSurface.look.tile
                                            : Theme.pageSurface(Theme.dark, false).tile

    width: parent ? parent.width : implicitWidth
    leftPadding: look.paddingHorizontal
    rightPadding: look.paddingHorizontal
    topPadding: look.paddingVertical
    bottomPadding: look.paddingVertical
    implicitHeight: Math.max(48, texts.implicitHeight + topPadding + bottomPadding)
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: isSwitch ? Accessible.CheckBox : Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.checked: isSwitch && checked
    onClicked: if (isSwitch) tile.toggledTo(!tile.checked)

    background: Rectangle {
        radius: 10
        color: tile.hovered && tile.enabled ? Qt.rgba(Theme.primary.r, Theme.primary.g,
                                                      Theme.primary.b, 0.06) : "transparent"
    }
    AtmosphereFocusRing { control: tile; controlRadius: 10 }
    contentItem: Item {
        implicitHeight: texts.implicitHeight
        Column {
            id: texts
            anchors.left: parent.left
            anchors.right: trailing.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            AtmosphereText {
                objectName: tile.objectName.length > 0 ? tile.objectName + "-title" : ""
                width: parent.width
                text: tile.title
                role: "listTileTitle"
                color: tile.enabled ? tile.look.title : tile.look.subtitle
                wrapMode: Text.WordWrap
            }
            AtmosphereText {
                objectName: tile.objectName + "-subtitle"
                width: parent.width
                visible: text.length > 0
                text: tile.subtitle
                role: "listTileSubtitle"
                color: tile.look.subtitle
                wrapMode: Text.WordWrap
            }
        }
        Item {
            id: trailing
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: tile.isSwitch ? 44 : 20
            height: 24
            Rectangle {
                visible: tile.isSwitch
                anchors.fill: parent
                radius: height / 2
                color: tile.checked ? Theme.primary : Theme.outlineVariant
                Rectangle {
                    width: 18
                    height: 18
                    radius: 9
                    y: 3
                    x: tile.checked ? parent.width - width - 3 : 3
                    color: Theme.tone(Theme.dark, "#F2F4FA", "#FFFFFF")
                }
            }
            AtmosphereIcon {
                visible: !tile.isSwitch && !tile.busy && tile.showChevron
                anchors.fill: parent
                name: "chevron"
                color: tile.look.icon
            }
            BusyIndicator {
                visible: tile.busy
                running: tile.busy
                anchors.fill: parent
            }
        }
    }
}
