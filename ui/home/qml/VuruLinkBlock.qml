// The link block of the subscription cards: the messenger login, the link field with its clear
// and paste buttons, and the save button.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

Column {
    id: block
    required property HomeScreenController controller
    required property HomeStyle homeStyle
    property bool loginIsMain: false
    property bool labelled: false
    // The subscription page's form: its field has a focus of its own, which the connection
    // page's requests for the link field do not take.
    property bool page: false
    readonly property var v: controller.view

    spacing: 10

    HomeButton {
        objectName: "vuru-subscription-telegram-login-button"
        homeStyle: block.homeStyle
        kind: "filled"
        // With no subscription, the card's main button, in the connect control's look.
        main: block.loginIsMain
        width: block.loginIsMain ? block.width : implicitWidth
        enabled: !block.v.saving
        iconName: "send"
        text: "Войти через Telegram"
        onClicked: block.controller.requestTelegramLogin()
    }
    Text {
        text: "или вставьте ссылку вручную"
        color: block.homeStyle.muted
        font: Theme.font("notice")
    }
    Text {
        visible: block.labelled
        text: "Ссылка подписки Vantora"
        color: block.homeStyle.muted
        font: Theme.font("notice")
    }
    Row {
        width: block.width
        spacing: 4
        AtmosphereTextField {
            id: field
            objectName: "vuru-subscription-input"
            width: block.width - paste.width - (clear.visible ? clear.width + 4 : 0) - 4
            enabled: !block.v.saving
            text: block.controller.linkText
            placeholderText: block.controller.linkHint
            onTextEdited: block.controller.linkText = text
            Connections {
                target: block.controller
                function onLinkFocusRequested() { if (!block.page) field.forceActiveFocus() }
                function onLinkFocusReleased() { field.focus = false }
            }
        }
        HomeButton {
            id: clear
            homeStyle: block.homeStyle
            visible: field.text !== ""
            iconName: "close"
            ToolTip.text: "Очистить"
            ToolTip.visible: hovered
            Accessible.name: "Очистить"
            onClicked: block.controller.clearLink()
        }
        HomeButton {
            id: paste
            objectName: "vuru-subscription-paste-button"
            homeStyle: block.homeStyle
            enabled: !block.v.saving
            text: "Вставить"
            ToolTip.text: "Вставить из буфера"
            ToolTip.visible: hovered
            Accessible.name: "Вставить из буфера"
            onClicked: block.controller.pasteFromClipboard()
        }
    }
    Row {
        spacing: 6
        HomeButton {
            objectName: "vuru-subscription-save"
            homeStyle: block.homeStyle
            kind: "filled"
            enabled: !block.v.saving
            spinning: block.v.saving
            text: block.v.cardSaveLabel
            onClicked: block.controller.saveFromCard()
        }
        HomeButton {
            homeStyle: block.homeStyle
            visible: block.v.cardShowCancel
            text: "Отмена"
            onClicked: block.controller.toggleEditingSub()
        }
    }
}
