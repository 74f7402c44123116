// The Android home in the four-destination application shell ("Подключение", "Подписка",
// "Поддержка", "Настройки") over the animated background, which follows the connection.
// The connection page: the update card (its updater and controller built as the home starts and
// disposed of as it closes), in the simple layout the chip of special settings, the import
// confirmation, the permission notice, the status card, the connect control and the support
// link, and the subscription card alone and prominent while the subscription gate holds; the
// simple layout adds the subscription card or tile under them, the advanced one (the settings'
// mode) the node row, the subscription section, the connection options and the stability card.
// The subscription page holds the card, the support page the support entries or the embedded
// feedback form, the settings page the settings; pages of their own (the settings, the bypass
// screens) are pushed over the shell.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui
import Vantora.Support
import Vantora.Mobile

Item {
    id: home
    required property MobileHomeModel model
    required property HomeStyle homeStyle

    objectName: "android-home-screen"
    Component.onCompleted: {
        home.model.startUpdates()
        Qt.callLater(home.model.autoConnectAfterFirstFrame)
    }
    Component.onDestruction: home.model.closeUpdates()

    function openSubscriptionDetails() {
        details.open()
    }
    // The settings page as a page of its own (from the chip and the connection options).
    function pushSettingsPage() {
        pages.push(settingsPageComponent, { controller: home.model.settingsController(false) })
    }
    // Back from a page of its own (the last one too: a stack view keeps its last page on pop).
    function popPage() {
        if (pages.depth > 1) pages.pop()
        else pages.clear()
    }
    function pushFeedbackPage() {
        pages.push(feedbackPageComponent, { controller: home.model.feedbackPage() })
    }
    function pushAppBypass() {
        pages.push(appBypassComponent, { model: home.model.appBypassModel() })
    }
    function pushDomainBypass() {
        pages.push(domainBypassComponent, { model: home.model.domainBypassModel() })
    }

    AtmosphereBackgroundScope {
        objectName: "android-background-scope"
        anchors.fill: parent
        connected: home.model.connected
        connecting: home.model.busy
        isDesktop: false
        AtmosphereTransitionBackground {
            anchors.fill: parent
            dark: Theme.dark
            reducedMotion: Theme.reducedMotion
        }
    }

    ApplicationShell {
        id: shell
        anchors.fill: parent
        // Under a page of its own the shell is hidden.
        visible: pages.depth === 0
        isDesktop: false
        settingsDestinationKey: "android-appbar-settings"
        onToggleTheme: App.themeToggleEnabled ? () => Theme.toggle() : null
        focus: true
        connectionPage: connectionComponent
        subscriptionPage: Component {
            ApplicationSection {
                title: "Подписка"
                MobileSubscriptionCard {
                    objectName: "android-subscription-page-card"
                    width: parent.width
                    model: home.model
                    homeStyle: home.homeStyle
                    refreshable: true
                    onRenewRequested: home.model.renew()
                }
            }
        }
        supportPage: Component {
            ApplicationSection {
                title: "Поддержка"
                MobileSupportPage {
                    width: parent.width
                    model: home.model
                }
            }
        }
        settingsPage: Component {
            MobileSettingsView {
                controller: home.model.settingsController(true)
                model: home.model
                onAppBypassRequested: home.pushAppBypass()
                onDomainBypassRequested: home.pushDomainBypass()
            }
        }
    }

    Component {
        id: connectionComponent
        Flickable {
            id: page
            objectName: "android-connection-page"
            contentHeight: column.implicitHeight + 48
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Column {
                id: column
                x: 24
                y: 24
                width: page.width - 48
                spacing: 20

                // The banner column: the update card, taking no space while it has nothing to
                // show, and in the simple layout the chip of special settings.
                Loader {
                    active: home.model.updateBanner !== null
                    visible: active && home.model.updateBanner.shown
                    width: column.width
                    sourceComponent: AndroidUpdateBanner {
                        model: home.model.updateBanner
                        width: column.width
                    }
                }
                AtmosphereChip {
                    objectName: "android-custom-settings-chip"
                    visible: home.model.customSettingsChip
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Активны особые настройки"
                    onClicked: home.pushSettingsPage()
                }

                // The deep-linked link waiting for the user's answer.
                Rectangle {
                    objectName: "subscription-confirm-card"
                    visible: home.model.pending
                    width: column.width
                    height: confirm.implicitHeight + 32
                    radius: 16
                    color: "transparent"
                    border.color: home.homeStyle.primary
                    border.width: 1.5
                    Column {
                        id: confirm
                        x: 16; y: 16
                        width: parent.width - 32
                        spacing: 10
                        Row {
                            spacing: 8
                            AtmosphereIcon { width: 20; height: 20; name: "route"; color: home.homeStyle.primary }
                            AtmosphereText {
                                text: "Добавить подписку?"
                                role: "titleMedium"
                                color: home.homeStyle.titleText
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                        }
                        AtmosphereText {
                            width: parent.width
                            text: "Обнаружена ссылка на подписку Vantora. Добавить её в приложение?"
                            wrapMode: Text.WordWrap
                            role: "bodyMedium"
                            color: home.homeStyle.subtitleText
                        }
                        Row {
                            anchors.right: parent.right
                            spacing: 8
                            AtmosphereButton {
                                objectName: "cancel-import-button"
                                variant: "text"
                                text: "Отмена"
                                onClicked: home.model.cancelImport()
                            }
                            AtmosphereButton {
                                objectName: "confirm-import-button"
                                filled: true
                                text: "✓ Добавить"
                                Accessible.name: "Добавить"
                                onClicked: home.model.confirmImport()
                            }
                        }
                    }
                }

                // The prominent card alone while the gate holds.
                MobileSubscriptionCard {
                    objectName: "android-gate-card"
                    visible: home.model.gate
                    width: column.width
                    model: home.model
                    homeStyle: home.homeStyle
                    prominent: true
                    refreshable: true
                    onRenewRequested: home.model.renew()
                }

                Column {
                    objectName: "android-connection-content"
                    visible: !home.model.gate && home.model.connectionContentShown
                    width: column.width
                    spacing: 20

                    Rectangle {
                        objectName: "android-permission-banner"
                        visible: home.model.permissionDenied
                        width: parent.width
                        height: permission.implicitHeight + 32
                        radius: 16
                        color: Qt.rgba(home.homeStyle.tileWarningText.r, home.homeStyle.tileWarningText.g,
                                       home.homeStyle.tileWarningText.b, 0.10)
                        Column {
                            id: permission
                            x: 16; y: 16
                            width: parent.width - 32
                            spacing: 8
                            Row {
                                spacing: 8
                                AtmosphereIcon { width: 20; height: 20; name: "key"; color: home.homeStyle.tileWarningText }
                                AtmosphereText {
                                    text: "Нужно разрешение Android"
                                    role: "titleMedium"
                                    color: home.homeStyle.titleText
                                }
                            }
                            AtmosphereText {
                                width: parent.width
                                text: "Разрешение было отклонено. Без него Android не даст включить защиту. Нажмите «Разрешить» и выберите «ОК» в системном окне."
                                wrapMode: Text.WordWrap
                                role: "bodyMedium"
                                color: home.homeStyle.subtitleText
                            }
                            AtmosphereButton {
                                objectName: "android-confirm-permission-button"
                                variant: "text"
                                text: "Разрешить"
                                onClicked: home.model.requestPermission()
                            }
                        }
                    }

                    MobileStatusCard {
                        width: parent.width
                        model: home.model
                        homeStyle: home.homeStyle
                        onOpenNetworkSettings: home.model.openNetworkSettings()
                    }

                    ReredavConnectControl {
                        objectName: "mobile-connect-button"
                        anchors.horizontalCenter: parent.horizontalCenter
                        homeStyle: home.homeStyle
                        panel: "narrow"
                        text: home.model.connectLabel
                        enabled: home.model.connectEnabled
                        busy: home.model.busy
                        healthy: home.model.healthy
                        warning: home.model.warning
                        onClicked: home.model.activateConnect()
                    }

                    // The simple layout's way to the support page while the connection is in
                    // trouble.
                    AtmosphereButton {
                        id: supportLink
                        objectName: "android-open-support-link"
                        visible: home.model.supportLinkShown
                        anchors.horizontalCenter: parent.horizontalCenter
                        variant: "text"
                        text: "Открыть поддержку"
                        onClicked: ShellMetrics.openSupport(supportLink)
                    }
                }

                // Simple layout, below the panel: the card while no subscription is held, else the tile.
                MobileSubscriptionCard {
                    objectName: "android-subscription-card"
                    visible: !home.model.advanced && !home.model.gate && !home.model.hasSubscription
                             && !home.model.pending
                    width: column.width
                    model: home.model
                    homeStyle: home.homeStyle
                    refreshable: true
                    onRenewRequested: home.model.renew()
                }
                ReredavSubscriptionTile {
                    objectName: "android-subscription-tile"
                    visible: !home.model.advanced && !home.model.needsSubscription
                    width: column.width
                    homeStyle: home.homeStyle
                    title: "Подписка активна"
                    subtitle: home.model.tileSubtitle
                    onClicked: home.openSubscriptionDetails()
                }

                // Advanced layout.
                Column {
                    objectName: "android-advanced-sections"
                    visible: home.model.advanced && !home.model.gate
                    width: column.width
                    spacing: 24

                    AtmosphereSection {
                        width: parent.width
                        title: "Узел подключения"
                        icon: "route"
                        AbstractButton {
                            objectName: "advanced-node-selector"
                            width: parent.width
                            topPadding: 10
                            bottomPadding: 10
                            implicitHeight: implicitContentHeight + topPadding + bottomPadding
                            Accessible.role: Accessible.Button
                            Accessible.name: home.model.nodeRowText
                            onClicked: nodeSheet.open()
                            contentItem: Row {
                                AtmosphereText {
                                    width: parent.width - 20
                                    text: home.model.nodeRowText
                                    role: "listTileTitle"
                                    color: home.homeStyle.titleText
                                }
                                AtmosphereIcon {
                                    width: 16; height: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: "chevron"
                                    color: home.homeStyle.muted
                                }
                            }
                        }
                    }

                    AtmosphereSection {
                        width: parent.width
                        title: "Подписка Vantora"
                        icon: "shield"
                        MobileSubscriptionCard {
                            objectName: "advanced-subscription-card"
                            visible: home.model.needsSubscription
                            width: parent.width
                            model: home.model
                            homeStyle: home.homeStyle
                            refreshable: true
                            onRenewRequested: home.model.renew()
                        }
                        ReredavSubscriptionTile {
                            objectName: "advanced-subscription-tile"
                            visible: !home.model.needsSubscription
                            width: parent.width
                            homeStyle: home.homeStyle
                            title: "Подписка активна"
                            subtitle: home.model.advancedTileSubtitle
                            onClicked: home.openSubscriptionDetails()
                        }
                    }

                    AtmosphereConnectionOptions {
                        objectName: "android-connection-options"
                        width: parent.width
                        transportProtocol: home.model.transportProtocol
                        strict: home.model.strictKillSwitch
                        onOpenSettings: home.pushSettingsPage()
                    }

                    StabilityCard {
                        width: parent.width
                        model: home.model
                        homeStyle: home.homeStyle
                    }
                }
            }
        }
    }

    // Pages of their own over the shell; each one's back returns to what was under it.
    StackView {
        id: pages
        objectName: "android-pages"
        anchors.fill: parent
        visible: depth > 0
        z: 2
        pushEnter: null
        pushExit: null
        popEnter: null
        popExit: null
    }
    Component {
        id: settingsPageComponent
        MobilePushedPage {
            id: settingsPage
            required property var controller
            title: "Настройки"
            showTitle: false
            onBackRequested: home.popPage()
            Component.onDestruction: home.model.releasePage(controller)
            MobileSettingsView {
                anchors.fill: parent
                controller: settingsPage.controller
                model: home.model
                onBackRequested: home.popPage()
                onAppBypassRequested: home.pushAppBypass()
                onDomainBypassRequested: home.pushDomainBypass()
                onFeedbackRequested: home.pushFeedbackPage()
            }
        }
    }
    Component {
        id: feedbackPageComponent
        MobilePushedPage {
            id: feedbackPage
            required property var controller
            showTitle: false
            Component.onDestruction: home.model.releasePage(controller)
            FeedbackScreen {
                anchors.fill: parent
                controller: feedbackPage.controller
            }
            Connections {
                target: feedbackPage.controller
                function onCloseRequested() { home.popPage() }
                function onNotice(key, text, durationMs) { snackBar.show(text, key, durationMs, "") }
            }
        }
    }
    Component {
        id: appBypassComponent
        MobilePushedPage {
            id: appPage
            required property var model
            onBackRequested: home.popPage()
            Component.onDestruction: home.model.releasePage(model)
            AppBypassScreen { anchors.fill: parent; model: appPage.model }
        }
    }
    Component {
        id: domainBypassComponent
        MobilePushedPage {
            id: domainPage
            required property var model
            onBackRequested: home.popPage()
            Component.onDestruction: home.model.releasePage(model)
            DomainBypassScreen { anchors.fill: parent; model: domainPage.model }
        }
    }

    NodeSelectorSheet {
        id: nodeSheet
        model: home.model
        homeStyle: home.homeStyle
    }

    Connections {
        target: home.model
        function onImportDialogRequested() { importDialog.open() }
        function onReconnected() {
            snackBar.show("Подключение восстановлено — интернет защищён", "mobile-reconnected-snack", 4000, "")
        }
        function onNotice(key, text, durationMs, action) { snackBar.show(text, key, durationMs, action) }
        function onReportFailed() { reportDialog.open() }
        function onSupportRequested() { shell.select(2) }
    }

    MobileSnackBar {
        id: snackBar
        z: 10
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 88
        anchors.horizontalCenter: parent.horizontalCenter
        onActionTriggered: home.model.performUpdate()
    }

    AtmosphereDialog {
        id: importDialog
        objectName: "add-subscription-dialog"
        title: "Добавить подписку?"
        closePolicy: Popup.NoAutoClose
        onClosed: home.model.importDialogClosed()
        AtmosphereText {
            width: importDialog.textWidth
            text: "Обнаружена ссылка на подписку Vantora. Добавить её в приложение?"
            wrapMode: Text.WordWrap
            role: "dialogContent"
            color: Theme.dialogContent
        }
        actions: [
            AtmosphereButton {
                objectName: "dialog-cancel-import-button"
                variant: "text"
                text: "Отмена"
                onClicked: { home.model.cancelImport(); importDialog.close() }
            },
            AtmosphereButton {
                objectName: "dialog-confirm-import-button"
                filled: true
                text: "Добавить"
                onClicked: { importDialog.close(); home.model.confirmImport() }
            }
        ]
    }

    // A report that did not arrive: its reason, the file to share by hand when there is one,
    // and another try unless the backend asked to wait.
    AtmosphereDialog {
        id: reportDialog
        objectName: "android-report-failed-dialog"
        title: "Отчёт не отправлен"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        AtmosphereText {
            width: reportDialog.textWidth
            text: home.model.reportDialogText
            wrapMode: Text.WordWrap
            role: "dialogContent"
            color: Theme.dialogContent
        }
        actions: [
            AtmosphereButton {
                objectName: "android-report-cancel-button"
                variant: "text"
                text: "Отмена"
                onClicked: reportDialog.close()
            },
            AtmosphereButton {
                objectName: "android-fallback-share-button"
                visible: home.model.reportDialogPath !== ""
                variant: "text"
                text: "Поделиться файлом"
                onClicked: {
                    reportDialog.close()
                    home.model.shareReportFile(home.model.reportDialogPath)
                }
            },
            AtmosphereButton {
                objectName: "android-retry-send-button"
                visible: home.model.reportDialogRetry
                filled: true
                text: "Повторить"
                onClicked: {
                    reportDialog.close()
                    home.model.sendSupportReport()
                }
            }
        ]
    }

    SubscriptionDetails {
        id: details
        model: home.model
        homeStyle: home.homeStyle
    }

    // The messenger login's dialog or sheet, made the first time a login opens.
    Loader {
        active: home.model.telegramLogin !== null && home.model.telegramLogin.flow !== null
        sourceComponent: TelegramLoginSheet { launcher: home.model.telegramLogin }
    }
}
