// The one-line subscription tile under the connect control; its holder opens the subscription
// page when it is pressed.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

AbstractButton {
    id: tile
    required property HomeStyle homeStyle
    property string title: "Подписка активна"
    property string subtitle
    property bool warning: false

    readonly property bool showSubtitle: subtitle !== "Открыть подписку"
    readonly property color lineColour: warning ? homeStyle.tileWarningText : homeStyle.tileText

    objectName: "vuru-subscription-card"
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    leftPadding: 2
    rightPadding: 2
    topPadding: 10
    bottomPadding: 10
    Accessible.role: Accessible.Button
    Accessible.name: showSubtitle ? title + ", " + subtitle : title

    contentItem: Row {
        spacing: 0
        AtmosphereText {
            anchors.verticalCenter: parent.verticalCenter
            text: tile.title
            color: tile.lineColour
            role: "tileLine"
        }
        AtmosphereText {
            anchors.verticalCenter: parent.verticalCenter
            visible: tile.showSubtitle
            text: "  ·  "
            color: tile.lineColour
            role: "tileLine"
            Accessible.ignored: true
        }
        AtmosphereText {
            objectName: "vuru-subscription-expiry"
            anchors.verticalCenter: parent.verticalCenter
            visible: tile.showSubtitle
            text: tile.subtitle
            color: tile.lineColour
            role: "tileLine"
        }
        Item { width: 4; height: 1 }
        AtmosphereIcon {
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            name: "chevron"
            color: tile.lineColour
        }
    }
    AtmosphereFocusRing { control: tile; controlRadius: 8 }
    background: Rectangle {
        radius: 8
        color: tile.hovered ? Qt.rgba(tile.lineColour.r, tile.lineColour.g, tile.lineColour.b, 0.06)
                            : "transparent"
        Behavior on color {
            enabled: !tile.homeStyle.reducedMotion
            ColorAnimation { duration: 200 }
        }
    }
}
