// The minimal subscription card: the prompt to add a subscription, the expired notice, or the
// active subscription with its renewal, and the link block while the editor is open.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

Column {
    id: card
    required property HomeScreenController controller
    required property HomeStyle homeStyle
    // "wide", "narrow" or "" outside a panel.
    property string panel: "wide"
    property bool page: false
    readonly property var v: controller.view

    objectName: "vuru-subscription-card"
    width: Math.min(460, parent ? parent.width : 460)
    spacing: 10

    AtmosphereText {
        objectName: "vuru-subscription-card-title"
        width: card.width
        text: card.v.cardTitle
        wrapMode: Text.WordWrap
        color: card.v.cardTitleTone === "red" ? card.homeStyle.error
             : card.v.cardTitleTone === "amber" ? card.homeStyle.tileWarningText
             : card.homeStyle.titleText
        role: card.panel === "wide" ? "promptTitleWide"
            : card.panel === "narrow" ? "promptTitle" : "subscriptionCardTitle"
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Row {
        spacing: 6
        width: card.width
        AtmosphereText {
            objectName: card.v.cardStatusKey
            // As wide as its text, so the refresh button follows it, up to the row's width.
            width: Math.min(implicitWidth, card.width - (refresh.visible ? refresh.width + 6 : 0))
            anchors.verticalCenter: parent.verticalCenter
            text: card.v.cardStatusLine
            wrapMode: Text.WordWrap
            color: card.homeStyle.muted
            role: "cardStatusLine"
        }
        HomeButton {
            id: refresh
            objectName: "vuru-subscription-refresh"
            homeStyle: card.homeStyle
            visible: card.v.cardShowRefresh
            enabled: !card.v.saving
            iconName: "refresh"
            ToolTip.text: "Обновить подписку"
            ToolTip.visible: hovered
            Accessible.name: "Обновить подписку"
            onClicked: card.controller.refreshSubscription()
        }
        Item {
            objectName: "vuru-subscription-expiry"
            visible: card.v.cardShowExpiryMark
            width: 0
            height: 0
        }
    }

    Flow {
        width: card.width
        spacing: 6
        visible: card.v.cardShowRenewRow
        HomeButton {
            id: renew
            objectName: "vuru-subscription-renew"
            homeStyle: card.homeStyle
            kind: "filled"
            iconName: "arrow-up-right"
            text: card.v.cardRenewLabel
            onClicked: card.controller.renewSubscription()
        }
        HomeButton {
            objectName: "vuru-subscription-edit"
            homeStyle: card.homeStyle
            // A glass text button is lower than the filled one beside it: level with it.
            height: Math.max(implicitHeight, renew.implicitHeight)
            text: "Изменить ссылку"
            onClicked: card.controller.toggleEditingSub()
        }
    }

    VuruLinkBlock {
        width: card.width
        visible: card.v.cardShowLinkBlock
        controller: card.controller
        homeStyle: card.homeStyle
        loginIsMain: card.v.cardLoginIsMain
        page: card.page
    }

    Text {
        visible: card.v.subscriptionNotice !== ""
        width: card.width
        text: card.v.subscriptionNotice
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        wrapMode: Text.WordWrap
        color: card.homeStyle.success
        font: Theme.font("notice", Font.Medium)
    }
    Text {
        visible: card.v.subscriptionError !== ""
        width: card.width
        text: card.v.subscriptionError
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        wrapMode: Text.WordWrap
        color: card.homeStyle.error
        font: Theme.font("notice", Font.Medium)
    }
}
