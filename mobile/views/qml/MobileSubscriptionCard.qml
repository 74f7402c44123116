// The subscription card: the minimal view on the home (the state, the renewal and the link
// editor) and the focused view of the details (header, status, masked link, editor). The input,
// its messages and the busy save belong to the card; the stored link comes from the model.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

Column {
    id: card
    required property MobileHomeModel model
    required property HomeStyle homeStyle
    property bool focusedView: false
    property bool prominent: false
    // The home's cards offer a refresh; the details' card does not.
    property bool refreshable: false
    property bool refreshing: false
    signal closeRequested()
    signal renewRequested()

    property bool editing: !model.hasSubscription
    property bool saving: false
    property string errorText: ""
    property string successText: ""
    // A subscription link found in the clipboard: the save button offers to paste and save it
    // while the field is empty.
    property string clipboardUrl: ""
    readonly property bool hasClipboardOffer: field.text.trim() === "" && clipboardUrl !== ""
    readonly property bool inputOpen: editing || !model.hasSubscription
    readonly property string shownError: errorText !== "" ? errorText : model.importError

    objectName: focusedView ? "subscription-details-panel" : "mobile-subscription-card"
    spacing: 12

    // The subscription going away opens the input with an empty field.
    Connections {
        target: card.model
        function onChanged() {
            if (!card.model.hasSubscription && !card.saving) {
                card.editing = true
                if (!card.saving) field.text = ""
            }
        }
    }

    function checkClipboard() {
        clipboardUrl = model.clipboardSubscriptionLink()
    }

    function pasteFromClipboard() {
        const text = model.clipboardText()
        if (text === "") return
        field.text = text
        errorText = ""
        successText = ""
        if (model.isSubscriptionLink(text)) clipboardUrl = text
    }

    function saveButton() {
        if (hasClipboardOffer) field.text = clipboardUrl
        handleSave()
    }

    Component.onCompleted: checkClipboard()
    // Back in the app: what was copied meanwhile.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive) card.checkClipboard()
        }
    }

    function handleSave() {
        const decision = model.decideSave(field.text)
        if (decision.kind === "empty") {
            errorText = "Вставьте ссылку на подписку Vantora"
            successText = ""
            return
        }
        if (decision.kind === "saved") {
            editing = false
            successText = "Подписка сохранена"
            errorText = ""
            field.focus = false
            return
        }
        saving = true
        errorText = ""
        successText = ""
        model.save(decision.link)
    }

    // The end of this card's save (other cards of the same model ignore it).
    Connections {
        target: card.model
        function onSaveFinished(failure) {
            if (!card.saving) return
            card.saving = false
            if (failure !== "") {
                card.errorText = failure
                return
            }
            card.editing = false
            field.text = card.model.maskedLink
            card.successText = "Подписка сохранена"
            field.focus = false
        }
    }

    // The link the messenger login yields is saved by the home; this card, which opened the
    // login, then shows it as saved.
    property bool loginOpened: false
    function openTelegramLogin() {
        errorText = ""
        successText = ""
        loginOpened = true
        model.openTelegramLogin()
    }
    Connections {
        target: card.model
        function onLoginSaved() {
            if (!card.loginOpened) return
            card.loginOpened = false
            card.editing = false
            field.text = card.model.maskedLink
            card.successText = "Вход выполнен успешно!"
            card.errorText = ""
            field.focus = false
        }
    }

    function toggleEditing() {
        editing = !editing
        if (editing && model.hasSubscription) field.text = focusedView ? "" : model.maskedLink
        errorText = ""
        successText = ""
    }

    // Focused view: the header and its close button.
    Row {
        visible: card.focusedView
        width: card.width
        AtmosphereText {
            width: parent.width - close.width
            anchors.verticalCenter: parent.verticalCenter
            text: card.inputOpen ? (card.model.hasSubscription ? "Изменить подписку" : "Добавить подписку")
                                 : "Подписка"
            role: "dialogTitle"
            color: card.homeStyle.titleText
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        AtmosphereButton {
            id: close
            objectName: "subscription-close"
            variant: "text"
            text: "✕"
            enabled: !card.saving
            Accessible.name: "Закрыть подписку"
            onClicked: card.closeRequested()
        }
    }

    // Minimal view: the headline and the detail line.
    AtmosphereText {
        objectName: "mobile-subscription-state"
        visible: !card.focusedView
        width: card.width
        text: card.model.cardHeadline
        wrapMode: Text.WordWrap
        role: "promptTitle"
        font: ShellMetrics.fitLongestWord(text, Qt.font({ family: Theme.fontFamily, weight: Font.DemiBold,
                                                          pixelSize: card.prominent ? 40 : 26 }), card.width)
        color: card.model.cardHeadlineTone === "error" ? card.homeStyle.error
             : card.model.cardHeadlineTone === "warning" ? card.homeStyle.tileWarningText
             : card.homeStyle.titleText
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Row {
        visible: !card.focusedView
        width: card.width
        spacing: 6
        AtmosphereText {
            objectName: "mobile-subscription-detail"
            width: card.width - (refresh.visible ? refresh.width + 6 : 0)
            anchors.verticalCenter: parent.verticalCenter
            text: card.model.cardDetail
            wrapMode: Text.WordWrap
            role: "cardStatusLine"
            color: card.homeStyle.muted
        }
        HomeButton {
            id: refresh
            objectName: "mobile-subscription-refresh"
            homeStyle: card.homeStyle
            visible: card.refreshable && card.model.hasSubscription
            enabled: !card.refreshing
            iconName: card.refreshing ? "dots" : "refresh"
            ToolTip.text: "Обновить подписку"
            ToolTip.visible: hovered
            Accessible.name: "Обновить подписку"
            onClicked: {
                card.refreshing = true
                card.errorText = ""
                card.successText = ""
                card.model.refresh()
            }
        }
    }
    Connections {
        target: card.model
        function onRefreshFinished() { card.refreshing = false }
    }

    // Focused view, input closed: status, expiry and the masked link.
    Column {
        visible: card.focusedView && !card.inputOpen
        width: card.width
        spacing: 8
        Row {
            spacing: 8
            AtmosphereIcon {
                width: 20; height: 20
                name: card.model.expired ? "clock" : "check"
                color: card.model.expired ? card.homeStyle.error : card.homeStyle.primary
            }
            AtmosphereText {
                text: card.model.expired ? "Подписка истекла" : "Подписка активна"
                role: "titleMedium"
                color: card.homeStyle.titleText
            }
        }
        AtmosphereText {
            visible: card.model.expiryDate !== ""
            text: card.model.expiryDate
            role: "cardStatusLine"
            color: card.homeStyle.muted
        }
        Rectangle {
            width: card.width
            height: linkBox.implicitHeight + 24
            radius: 12
            color: "transparent"
            border.color: card.homeStyle.outline
            Column {
                id: linkBox
                x: 12; y: 12
                width: parent.width - 24
                spacing: 4
                AtmosphereText { text: "Ссылка подписки"; role: "listTileSubtitle"; color: card.homeStyle.muted }
                AtmosphereText {
                    width: parent.width
                    text: card.model.maskedLink
                    role: "bodyMedium"
                    color: card.homeStyle.titleText
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    wrapMode: Text.WrapAnywhere
                }
            }
        }
    }

    // A subscription and the input closed: renewal and the edit button.
    AtmosphereButton {
        objectName: "subscription-renew-button"
        visible: card.model.hasSubscription && !card.inputOpen
        width: card.width
        filled: true
        main: card.model.expired && !card.focusedView
        text: card.focusedView || card.model.expired ? "Продлить в боте" : "Продлить"
        onClicked: card.renewRequested()
    }
    AtmosphereButton {
        objectName: "subscription-edit-button"
        visible: card.model.hasSubscription && !card.inputOpen
        variant: "text"
        text: "Изменить ссылку"
        onClicked: card.toggleEditing()
    }

    // The input: the messenger login first, then the link by hand.
    AtmosphereButton {
        objectName: card.focusedView ? "mobile-subscription-telegram-login-button-focused"
                                     : "mobile-subscription-telegram-login-button"
        visible: card.inputOpen
        width: card.width
        enabled: !card.saving
        // The large primary style while no subscription is held, the normal one when editing.
        filled: !card.focusedView && !card.model.hasSubscription
        main: filled
        variant: filled ? "filled" : "tonal"
        text: "Войти через Telegram"
        onClicked: card.openTelegramLogin()
    }
    AtmosphereText {
        visible: card.inputOpen
        text: card.focusedView ? "или вручную" : "или вставьте ссылку вручную"
        role: "cardStatusLine"
        color: card.homeStyle.muted
    }
    AtmosphereTextField {
        id: field
        objectName: "mobile-subscription-input"
        visible: card.inputOpen
        width: card.width
        enabled: !card.saving
        placeholderText: card.focusedView ? "Вставьте ссылку" : "https://vantora.app/sub/…"
        echoMode: card.focusedView ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        rightPadding: pasteRow.width + 16
        Accessible.name: card.focusedView ? "Ссылка подписки" : "Ссылка на подписку"
        onAccepted: if (card.focusedView) card.handleSave()
        onTextEdited: { card.errorText = ""; card.successText = "" }

        Row {
            id: pasteRow
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            AtmosphereButton {
                objectName: "mobile-subscription-clear-button"
                visible: field.text !== ""
                variant: "text"
                text: "✕"
                Accessible.name: "Очистить"
                onClicked: { field.text = ""; card.errorText = ""; card.successText = "" }
            }
            AtmosphereButton {
                objectName: card.focusedView ? "mobile-subscription-paste-button-focused"
                                             : "mobile-subscription-paste-button"
                enabled: !card.saving
                variant: "text"
                text: "Вставить"
                Accessible.name: "Вставить из буфера"
                onClicked: card.pasteFromClipboard()
            }
        }
    }
    AtmosphereText {
        visible: card.focusedView && card.inputOpen && card.model.hasSubscription
        width: card.width
        text: "Текущая: " + card.model.maskedLink
        role: "cardStatusLine"
        color: card.homeStyle.muted
        maximumLineCount: 2
        wrapMode: Text.WrapAnywhere
        elide: Text.ElideRight
    }
    AtmosphereButton {
        objectName: "mobile-subscription-save"
        visible: card.inputOpen
        width: card.width
        filled: true
        enabled: !card.saving
        text: card.saving ? (card.focusedView ? "Сохранение…" : "…")
                          : (card.model.hasSubscription, card.model.saveLabel(card.hasClipboardOffer))
        onClicked: card.saveButton()
    }
    AtmosphereButton {
        objectName: "subscription-edit-cancel"
        visible: card.inputOpen && card.model.hasSubscription
        enabled: !card.saving
        variant: "text"
        text: "Отмена"
        onClicked: card.toggleEditing()
    }

    // Messages, read out as they change.
    AtmosphereText {
        objectName: "subscription-details-error"
        visible: card.shownError !== ""
        width: card.width
        text: card.shownError
        wrapMode: Text.WordWrap
        role: "cardStatusLine"
        color: card.homeStyle.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    AtmosphereText {
        objectName: "mobile-subscription-success"
        visible: card.successText !== ""
        width: card.width
        text: card.successText
        wrapMode: Text.WordWrap
        role: "cardStatusLine"
        color: card.focusedView ? card.homeStyle.primary : card.homeStyle.success
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
