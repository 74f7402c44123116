// The desktop home: the connection page with the status card, the connect control, the
// subscription prompt, card and tile, resting at the bottom left of the window over the animated
// background; the subscription destination's page; the import, release and conflict dialogs;
// and the short messages at the bottom. Every text and flag comes from the controller's view.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

Item {
    id: home
    required property HomeScreenController controller
    required property HomeStyle homeStyle
    // The update card's model (a WindowsUpdateBannerModel), when the application has an updater.
    property var updateBanner: null
    readonly property bool updateBannerShown: updateBanner !== null && updateBanner.shown
    readonly property var v: controller.view
    readonly property bool wide: width >= 720
    readonly property string panelKind: wide ? "wide" : "narrow"
    // What the animated background behind the shell follows: the tunnel is up, or a connect or
    // a reconnect is under way.
    readonly property bool connected: v.connected
    readonly property bool connecting: v.connecting
    // The subscription destination's page: the minimal card in its page form. The shell puts it
    // in the destination's titled section.
    readonly property Component subscriptionPage: Component {
        VuruSubscriptionCard {
            controller: home.controller
            homeStyle: home.homeStyle
            panel: ""
            page: true
        }
    }
    // The connection options ask for the settings page; the window that holds the home opens it.
    signal openSettings()

    // Opens a dialog of the page, made by its loader the first time it opens and kept from then.
    function openDialog(loader) {
        loader.active = true
        loader.item.open()
    }

    objectName: "vuru-home"
    implicitWidth: 1120
    implicitHeight: 700

    // Page 0 of the application shell; the shell with its four destinations wraps this page.
    // Nothing here is opaque: the animated background lies behind the whole page. The page
    // scrolls as a whole, its padding with it, so a panel taller than the window runs on under
    // the window's edge (with the scroll bar showing) instead of being cut inside the page.
    Flickable {
        id: scroll
        objectName: "vuru-home-scroll"
        readonly property real padSide: home.wide ? 48 : 22
        readonly property real padTop: 24
        readonly property real padBottom: home.wide ? 64 : 28
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, padTop + panel.implicitHeight + padBottom)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "vuru-home-scroll-bar"
            policy: scroll.contentHeight > scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: panel
            objectName: "reredav-connection-panel"
            x: scroll.padSide
            width: Math.min(520, scroll.width - 2 * scroll.padSide)
            // At the bottom left while it fits, with the bottom padding below it.
            y: scroll.contentHeight - scroll.padBottom - implicitHeight
            spacing: 0

            // The update banner of the client updater goes first, followed by 20 px. The card is
            // made the first time its model shows it (most starts offer no update) and kept.
            MadeWhenShown {
                shown: home.updateBannerShown
                visible: shown
                width: panel.width
                sourceComponent: WindowsUpdateBanner {
                    model: home.updateBanner
                    width: panel.width
                }
            }
            Item {
                visible: home.updateBannerShown
                width: 1
                height: 20
            }

            AtmosphereText {
                objectName: "reredav-prompt-title"
                visible: home.v.promptOnly && !home.v.showPromptCard
                width: panel.width
                text: home.v.promptTitle
                wrapMode: Text.WordWrap
                color: home.homeStyle.titleText
                role: home.wide ? "promptTitleWide" : "promptTitle"
            }

            // The connection content is made the first time the view leaves the prompt (a start
            // without a subscription shows only the prompt) and kept.
            MadeWhenShown {
                shown: !home.v.promptOnly
                visible: shown
                width: panel.width
                // Inside, widths come from this column: a part with a `panel` property of its own
                // would read that where the page's column is meant (the component has its own
                // scope).
                sourceComponent: Column {
                    id: connectionContent
                    objectName: "vuru-home-content"
                    width: panel.width
                    spacing: 8

                    Text {
                        objectName: "vuru-advanced-settings-notice"
                        visible: home.v.showAdvancedNotice
                        text: "Активны особые настройки"
                        color: home.homeStyle.muted
                        font: Theme.font("bodyMedium")
                    }

                    Column {
                        id: statusCard
                        objectName: "vuru-status-card"
                        width: connectionContent.width
                        spacing: 8
                        Accessible.role: Accessible.StaticText
                        Accessible.name: home.v.statusTitle + ". " + home.v.statusSubtitle

                        ReredavStatusHeading {
                            width: connectionContent.width
                            homeStyle: home.homeStyle
                            panel: home.panelKind
                            title: home.v.statusTitle
                            subtitle: home.v.statusSubtitle
                            alert: home.v.headingAlert
                            // Read `dark` too: the method's result is not tracked.
                            toneColour: (home.homeStyle.dark, home.homeStyle.tone(home.v.headingTone))
                        }

                        Flow {
                            width: connectionContent.width
                            spacing: 8
                            visible: home.v.healthy
                            // The connection timer: a clock and the time connected, read out with
                            // what it is.
                            Row {
                                objectName: "connection-timer"
                                visible: home.v.showConnectionTimer
                                spacing: 6
                                Accessible.role: Accessible.StaticText
                                Accessible.name: "Время подключения: " + timerText.text
                                AtmosphereIcon {
                                    objectName: "connection-timer-icon"
                                    width: 14
                                    height: 14
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: "clock"
                                    color: home.homeStyle.subtitleText
                                }
                                Text {
                                    id: timerText
                                    objectName: "connection-timer-text"
                                    text: home.controller.connectionTimer.text
                                    textFormat: Text.PlainText
                                    color: home.homeStyle.subtitleText
                                    font: Theme.font("bodyMedium")
                                    Accessible.ignored: true
                                }
                            }
                            Text {
                                objectName: "vuru-ping-badge"
                                visible: home.v.pingText !== ""
                                text: home.v.pingText
                                textFormat: Text.PlainText
                                color: home.homeStyle.success
                                font: Theme.font("bodyMedium", Font.Medium)
                            }
                        }

                        HomeButton {
                            objectName: "vuru-connect-renew-button"
                            homeStyle: home.homeStyle
                            visible: home.v.showRenewButton
                            text: "Продлить"
                            onClicked: home.controller.renewSubscription()
                        }
                        HomeButton {
                            objectName: "vuru-connect-repair-button"
                            homeStyle: home.homeStyle
                            visible: home.v.repairLabel !== ""
                            text: home.v.repairLabel
                            onClicked: home.controller.openRepairDownload()
                        }
                        HomeButton {
                            objectName: "vuru-open-dateandtime-button"
                            homeStyle: home.homeStyle
                            visible: home.v.showDateTimeButton
                            iconName: "clock"
                            text: "Открыть настройки времени"
                            Accessible.name: "Открыть настройки времени"
                            onClicked: home.controller.openDateAndTimeSettings()
                        }
                        Flow {
                            width: connectionContent.width
                            spacing: 8
                            visible: home.v.showConflictButtons
                            HomeButton {
                                objectName: "vuru-close-and-connect-button"
                                homeStyle: home.homeStyle
                                kind: "filled"
                                enabled: !home.v.closingConflictingApp
                                spinning: home.v.closingConflictingApp
                                spinnerSize: 16
                                text: "Закрыть и подключить"
                                onClicked: home.controller.handleCloseConflictingAppAndConnect()
                            }
                            HomeButton {
                                objectName: "vuru-connect-anyway-button"
                                homeStyle: home.homeStyle
                                kind: "tonal"
                                enabled: !home.v.closingConflictingApp
                                text: "Подключить всё равно"
                                onClicked: home.controller.connectAnyway()
                            }
                            HomeButton {
                                objectName: "vuru-recheck-conflict-button"
                                homeStyle: home.homeStyle
                                kind: "outlined"
                                enabled: !home.v.closingConflictingApp
                                text: "Повторить проверку"
                                onClicked: home.controller.recheckConflict()
                            }
                            HomeButton {
                                objectName: "vuru-wfp-details-button"
                                homeStyle: home.homeStyle
                                iconName: "info"
                                text: "Подробнее"
                                Accessible.name: "Подробнее"
                                onClicked: home.openDialog(wfpDialog)
                            }
                        }
                    }

                    Item { width: 1; height: 8 }

                    ReredavConnectControl {
                        objectName: "vuru-connect-button"
                        homeStyle: home.homeStyle
                        panel: home.panelKind
                        width: home.wide ? implicitWidth : connectionContent.width
                        text: home.v.connectLabel
                        enabled: home.v.connectEnabled
                        busy: home.v.connectBusy
                        healthy: home.v.connectHealthy
                        warning: home.v.connectWarning
                        onClicked: home.controller.pressConnectControl()
                    }

                    HomeButton {
                        id: supportLink
                        objectName: "vuru-support-link"
                        homeStyle: home.homeStyle
                        visible: home.v.showSupportLink
                        text: "Открыть поддержку"
                        // The shell's support destination; outside a shell nothing happens.
                        onClicked: ShellMetrics.openSupport(supportLink)
                    }

                    HomeButton {
                        objectName: "vuru-release-protection-button"
                        homeStyle: home.homeStyle
                        visible: home.v.showReleaseButton
                        enabled: home.v.releaseEnabled
                        iconName: "lock-open"
                        text: home.v.releaseLabel
                        Accessible.name: home.v.releaseLabel
                        onClicked: home.openDialog(releaseDialog)
                    }

                    Text {
                        objectName: "vuru-release-error-text"
                        visible: home.v.releaseError !== ""
                        // Why the release or the connect from protection failed, read out too.
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        width: connectionContent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: home.v.releaseError
                        textFormat: Text.PlainText
                        color: home.homeStyle.error
                        font: Theme.font("notice")
                    }

                    // The advanced mode's sections: the subscription, then the connection options
                    // (transport and strict protection, each opening the settings).
                    Item { width: 1; height: 24; visible: !home.v.simpleMode }
                    AtmosphereSection {
                        objectName: "vuru-subscription-section"
                        visible: !home.v.simpleMode
                        width: connectionContent.width
                        title: "Подписка Vantora"
                        icon: "key"
                        Loader {
                            active: !home.v.simpleMode
                            width: Math.min(460, connectionContent.width)
                            sourceComponent: VuruSubscriptionCard {
                                controller: home.controller
                                homeStyle: home.homeStyle
                                panel: home.panelKind
                            }
                        }
                    }
                    Item { width: 1; height: 8; visible: !home.v.simpleMode }
                    AtmosphereConnectionOptions {
                        objectName: "vuru-connection-options"
                        visible: !home.v.simpleMode
                        width: connectionContent.width
                        transportProtocol: home.controller.transportProtocol
                        strict: home.controller.strictKillSwitch
                        onOpenSettings: home.openSettings()
                    }

                    // The full card (with the link field of its editor) is made the first time the
                    // view shows it (a start without a subscription does not) and kept.
                    MadeWhenShown {
                        shown: home.v.showFullCard
                        visible: shown
                        width: connectionContent.width
                        sourceComponent: VuruFullSubscriptionCard {
                            controller: home.controller
                            homeStyle: home.homeStyle
                        }
                    }
                    HomeButton {
                        objectName: "vuru-collapse-editor-button"
                        anchors.right: parent.right
                        visible: home.v.showFullCard
                        homeStyle: home.homeStyle
                        text: "Свернуть"
                        onClicked: home.controller.collapseEditor()
                    }
                }
            }

            Item {
                width: 1
                height: 28
                visible: home.v.showPromptCard && !home.v.promptOnly
            }
            // The prompt card's buttons and field are drawn in glass over the background.
            AtmosphereGlassScope {
                visible: promptCard.active
                width: promptCard.width
                height: promptCard.height
                Loader {
                    id: promptCard
                    objectName: "reredav-prompt-card"
                    active: home.v.showPromptCard
                    visible: active
                    width: Math.min(460, panel.width)
                    sourceComponent: VuruSubscriptionCard {
                        controller: home.controller
                        homeStyle: home.homeStyle
                        panel: home.panelKind
                    }
                }
            }

            Item { width: 1; height: 12; visible: home.v.showFooterTile }
            ReredavSubscriptionTile {
                id: tile
                visible: home.v.showFooterTile
                homeStyle: home.homeStyle
                subtitle: home.v.tileSubtitle
                warning: home.v.tileWarning
                onClicked: ShellMetrics.openSubscription(tile)
            }
        }
    }

    // The dialogs are made the first time they open (most starts open none) and kept from then;
    // each draws what the controller's view says, so nothing it shows depends on when it was made.

    // The confirmation of a deep link's subscription: its buttons close it, and Escape as its
    // cancel; a press outside does not. It opens on the cancel, so a stray Enter stores nothing.
    MadeWhenShown {
        shown: home.controller.importDialogOpen
        // Shown once made and set in its place, so that it takes the page's zoom as it opens.
        onLoaded: item.visible = Qt.binding(() => shown)
        sourceComponent: AtmosphereDialog {
            id: importDialog
            objectName: "vuru-add-subscription-dialog"
            closePolicy: Popup.CloseOnEscape
            initialFocus: cancelImport
            onRejected: home.controller.answerImport(false)
            title: "Добавить подписку?"
            AtmosphereText {
                width: importDialog.textWidth
                text: "Обнаружена ссылка на подписку Vantora:"
                wrapMode: Text.WordWrap
                role: "dialogContent"
                color: Theme.dialogContent
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AtmosphereText {
                objectName: "vuru-import-masked-link"
                width: importDialog.textWidth
                text: home.controller.importMaskedLink
                wrapMode: Text.WrapAnywhere
                role: "dialogContent"
                font: Theme.font("dialogContent", Font.Bold)
                color: Theme.dialogTitle
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AtmosphereText {
                width: importDialog.textWidth
                text: "Добавить её в приложение?"
                wrapMode: Text.WordWrap
                role: "dialogContent"
                color: Theme.dialogContent
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            actions: [
                AtmosphereButton {
                    id: cancelImport
                    objectName: "vuru-dialog-cancel-import-button"
                    text: "Отмена"
                    onClicked: home.controller.answerImport(false)
                },
                AtmosphereButton {
                    objectName: "vuru-dialog-confirm-import-button"
                    filled: true
                    text: "Добавить"
                    onClicked: home.controller.answerImport(true)
                }
            ]
        }
    }

    Loader {
        id: releaseDialog
        active: false
        sourceComponent: AtmosphereDialog {
            id: dialog
            objectName: "vuru-release-confirm-dialog"
            title: "Снять защиту?"
            initialFocus: cancelRelease
            AtmosphereText {
                width: dialog.textWidth
                wrapMode: Text.WordWrap
                text: "После снятия защиты интернет будет работать напрямую, без защиты Vantora."
                role: "dialogContent"
                color: Theme.dialogContent
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            actions: [
                AtmosphereButton {
                    id: cancelRelease
                    objectName: "vuru-release-cancel-button"
                    text: "Отмена"
                    onClicked: dialog.close()
                },
                AtmosphereButton {
                    objectName: "vuru-release-confirm-button"
                    variant: "tinted"
                    tint: (home.homeStyle.dark, home.homeStyle.error)
                    text: "Снять защиту"
                    onClicked: {
                        dialog.close()
                        home.controller.handleReleaseProtection()
                    }
                }
            ]
        }
    }

    Loader {
        id: wfpDialog
        active: false
        sourceComponent: AtmosphereDialog {
            id: dialog
            objectName: "vuru-wfp-details-dialog"
            title: "Мешает другая программа"
            maxWidth: 480
            // The button, not the explanation before it, whose focus shows no ring.
            initialFocus: closeDetails
            // The explanation is made while the dialog is open: its text area brings a text
            // document and its layout, which nothing shows until the details are asked for.
            Loader {
                width: dialog.textWidth
                active: dialog.visible
                sourceComponent: ScrollView {
                    width: dialog.textWidth
                    height: Math.min(320, explanation.implicitHeight)
                    padding: 0
                    TextArea {
                        id: explanation
                        objectName: "vuru-wfp-details-text"
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        padding: 0
                        leftPadding: 0
                        rightPadding: 0
                        leftInset: 0
                        background: null
                        text: home.v.conflictExplanation
                        font: Theme.font("dialogContent")
                        color: Theme.dialogContent
                        selectionColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.3)
                        selectedTextColor: Theme.dialogTitle
                    }
                }
            }
            actions: [
                AtmosphereButton {
                    id: closeDetails
                    objectName: "vuru-wfp-details-close-button"
                    text: "Закрыть"
                    onClicked: dialog.close()
                }
            ]
        }
    }

    AtmosphereCardSurface {
        id: snackBar
        objectName: snackKey
        property string snackKey: "home-snack"
        property alias message: snackText.text
        // At the bottom of the page, unless it would cover the control used last (see
        // SettingsSnackBar).
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(560, home.width - 32)
        height: snackText.implicitHeight + 24
        radius: 14
        visible: false
        color: Theme.dialogBackground
        outlineWidth: 1
        outlineColor: Theme.dialogOutline
        Accessible.role: Accessible.AlertMessage
        Accessible.name: message
        Text {
            id: snackText
            textFormat: Text.PlainText
            Accessible.ignored: true
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            wrapMode: Text.WordWrap
            color: Theme.text
            font: Theme.font("bodyMedium")
        }
        Timer {
            id: snackTimer
            onTriggered: snackBar.visible = false
        }
    }

    // Deep links among the start arguments are imported once the first frame is on screen.
    Connections {
        target: home.Window.window
        function onFrameSwapped() { home.controller.firstFrameDrawn() }
    }

    Connections {
        target: home.controller
        function onSnack(text, key, durationMs) {
            snackBar.snackKey = key !== "" ? key : "home-snack"
            snackBar.message = text
            home.placeSnack()
            snackBar.visible = true
            snackTimer.interval = durationMs
            snackTimer.restart()
        }
    }
    function placeSnack() {
        snackBar.y = ShellMetrics.noticeTop(home, snackBar, snackBar.width, snackBar.height, 16)
    }
    // The keyboard has moved while the notice shows: out of its way, once the page has scrolled.
    Connections {
        target: home.Window.window
        enabled: snackBar.visible
        function onActiveFocusItemChanged() { Qt.callLater(home.placeSnack) }
    }
}
