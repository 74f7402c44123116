// The full subscription card of the simple mode, shown while a usable subscription is being
// looked at or edited.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

AtmosphereCardSurface {
    id: card
    required property HomeScreenController controller
    required property HomeStyle homeStyle
    readonly property var v: controller.view

    objectName: "vuru-subscription-card"
    implicitHeight: body.implicitHeight + 32
    radius: 14
    color: Qt.rgba(homeStyle.surface.r, homeStyle.surface.g, homeStyle.surface.b, 0.6)
    outlineWidth: 1
    outlineColor: Qt.rgba(homeStyle.outline.r, homeStyle.outline.g, homeStyle.outline.b, 0.3)

    Column {
        id: body
        x: 16
        y: 16
        width: card.width - 32
        spacing: 10

        Row {
            width: body.width
            spacing: 8
            AtmosphereIcon {
                objectName: "vuru-subscription-card-icon"
                width: 20
                height: 20
                anchors.verticalCenter: parent.verticalCenter
                name: "key"
                color: card.homeStyle.titleText
            }
            Text {
                objectName: "vuru-subscription-expiry"
                width: body.width - 20 - refresh.width - 16
                anchors.verticalCenter: parent.verticalCenter
                text: card.v.fullCardTitle
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: card.homeStyle.titleText
                font: Theme.font("titleMedium", Font.DemiBold)
            }
            HomeButton {
                id: refresh
                objectName: "vuru-subscription-refresh"
                homeStyle: card.homeStyle
                enabled: !card.v.saving
                iconName: "refresh"
                ToolTip.text: "Обновить подписку"
                ToolTip.visible: hovered
                Accessible.name: "Обновить подписку"
                onClicked: card.controller.refreshSubscription()
            }
        }
        Rectangle {
            width: badge.implicitWidth + 16
            height: badge.implicitHeight + 6
            radius: height / 2
            color: card.v.fullCardBadgeWarning ? "transparent" : card.homeStyle.secondaryContainer
            border.width: card.v.fullCardBadgeWarning ? 1 : 0
            border.color: (card.homeStyle.dark, card.homeStyle.tone("amber"))
            Text {
                id: badge
                anchors.centerIn: parent
                text: card.v.fullCardBadge
                textFormat: Text.PlainText
                color: card.v.fullCardBadgeWarning ? (card.homeStyle.dark, card.homeStyle.tone("amber"))
                                                   : card.homeStyle.onSecondaryContainer
                font: Theme.font("notice", Font.DemiBold)
            }
        }
        Flow {
            width: body.width
            spacing: 8
            HomeButton {
                objectName: "vuru-subscription-renew"
                homeStyle: card.homeStyle
                kind: "tonal"
                iconName: "arrow-up-right"
                text: "Продлить"
                onClicked: card.controller.renewSubscription()
            }
            HomeButton {
                objectName: "vuru-subscription-edit"
                homeStyle: card.homeStyle
                kind: "outlined"
                text: card.v.fullCardEditLabel
                onClicked: card.controller.toggleEditingSub()
            }
        }
        VuruLinkBlock {
            width: body.width
            visible: card.v.editing
            controller: card.controller
            homeStyle: card.homeStyle
            labelled: true
        }
        HomeButton {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: card.v.editing
            homeStyle: card.homeStyle
            text: "Отмена"
            onClicked: card.controller.toggleEditingSub()
        }
        Text {
            visible: card.v.subscriptionNotice !== ""
            width: body.width
            text: card.v.subscriptionNotice
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: card.homeStyle.success
            font: Theme.font("notice", Font.Medium)
        }
        Text {
            visible: card.v.subscriptionError !== ""
            width: body.width
            text: card.v.subscriptionError
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: card.homeStyle.error
            font: Theme.font("notice", Font.Medium)
        }
    }
}
