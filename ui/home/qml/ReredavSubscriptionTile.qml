// The one-line subscription tile under the connect control; it opens the subscription page.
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
    leftPadding: 2
    rightPadding: 2
    topPadding: 10
    bottomPadding: 10
    Accessible.role: Accessible.Button
    Accessible.name: showSubtitle ? title + ", " + subtitle : title

    contentItem: Row {
        spacing: 0
        Text {
            text: tile.title
            color: tile.lineColour
            font: Theme.font("bodyMedium")
            lineHeight: 1.4
        }
        Text {
            visible: tile.showSubtitle
            text: "  ·  "
            color: tile.lineColour
            font: Theme.font("bodyMedium")
            Accessible.ignored: true
        }
        Text {
            objectName: "vuru-subscription-expiry"
            visible: tile.showSubtitle
            text: tile.subtitle
            color: tile.lineColour
            font: Theme.font("bodyMedium")
            lineHeight: 1.4
        }
        Item { width: 4; height: 1 }
        Text {
            text: "›"
            color: tile.lineColour
            font: Theme.font("tileIcon")
        }
    }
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
