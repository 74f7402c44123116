// The desktop home: the connection page with the status card, the connect control, the
// subscription prompt, card and tile, resting at the bottom left of the window; the import and
// release confirmations; and the short messages at the bottom. Every text and flag comes from
// the controller's view.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui

Item {
    id: home
    required property HomeScreenController controller
    required property HomeStyle homeStyle
    readonly property var v: controller.view
    readonly property bool wide: width >= 720
    readonly property string panelKind: wide ? "wide" : "narrow"
    // The connection options ask for the settings page; the window that holds the home opens it.
    signal openSettings()

    objectName: "vuru-home"
    implicitWidth: 1120
    implicitHeight: 700

    // The ground under the animated background. The background scene itself, with its
    // connected and connecting scope, is placed here by the design system's frame.
    Rectangle {
        objectName: "home-ground"
        anchors.fill: parent
        color: home.homeStyle.ground
    }

    // Page 0 of the application shell; the shell with its four destinations wraps this page.
    Flickable {
        id: scroll
        objectName: "vuru-home-scroll"
        anchors.fill: parent
        anchors.leftMargin: home.wide ? 48 : 22
        anchors.rightMargin: anchors.leftMargin
        anchors.topMargin: 24
        anchors.bottomMargin: home.wide ? 64 : 28
        contentWidth: width
        contentHeight: Math.max(height, panel.implicitHeight)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: panel
            objectName: "reredav-connection-panel"
            width: Math.min(520, scroll.width)
            y: scroll.contentHeight - implicitHeight
            spacing: 0

            // The update banner of the client updater goes first, followed by 20 px.

            Text {
                objectName: "reredav-prompt-title"
                visible: home.v.promptOnly && !home.v.showPromptCard
                width: panel.width
                text: home.v.promptTitle
                wrapMode: Text.WordWrap
                color: home.homeStyle.titleText
                font: Theme.font(home.wide ? "promptTitleWide" : "promptTitle")
                lineHeight: Theme.lineHeight("promptTitle")
            }

            Column {
                id: content
                objectName: "vuru-home-content"
                visible: !home.v.promptOnly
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
                    width: panel.width
                    spacing: 8
                    Accessible.role: Accessible.StaticText
                    Accessible.name: home.v.statusTitle + ". " + home.v.statusSubtitle

                    ReredavStatusHeading {
                        width: panel.width
                        homeStyle: home.homeStyle
                        panel: home.panelKind
                        title: home.v.statusTitle
                        subtitle: home.v.statusSubtitle
                        alert: home.v.headingAlert
                        // Read `dark` too: the method's result is not tracked.
                        toneColour: (home.homeStyle.dark, home.homeStyle.tone(home.v.headingTone))
                    }

                    Flow {
                        width: panel.width
                        spacing: 8
                        visible: home.v.healthy
                        Text {
                            objectName: "vuru-connection-timer"
                            visible: home.v.showConnectionTimer
                            text: home.controller.connectionTimer.text
                            color: home.homeStyle.subtitleText
                            font: Theme.font("bodyMedium")
                        }
                        Text {
                            objectName: "vuru-ping-badge"
                            visible: home.v.pingText !== ""
                            text: home.v.pingText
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
                        text: "Открыть настройки времени"
                        Accessible.name: "Открыть настройки времени"
                        onClicked: home.controller.openDateAndTimeSettings()
                    }
                    Flow {
                        width: panel.width
                        spacing: 8
                        visible: home.v.showConflictButtons
                        HomeButton {
                            objectName: "vuru-close-and-connect-button"
                            homeStyle: home.homeStyle
                            kind: "filled"
                            enabled: !home.v.closingConflictingApp
                            spinning: home.v.closingConflictingApp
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
                            text: "Подробнее"
                            Accessible.name: "Подробнее"
                            onClicked: wfpDialog.open()
                        }
                    }
                }

                Item { width: 1; height: 8 }

                ReredavConnectControl {
                    objectName: "vuru-connect-button"
                    homeStyle: home.homeStyle
                    panel: home.panelKind
                    width: home.wide ? implicitWidth : panel.width
                    text: home.v.connectLabel
                    enabled: home.v.connectEnabled
                    busy: home.v.connectBusy
                    healthy: home.v.connectHealthy
                    warning: home.v.connectWarning
                    onClicked: home.controller.pressConnectControl()
                }

                HomeButton {
                    objectName: "vuru-support-link"
                    homeStyle: home.homeStyle
                    visible: home.v.showSupportLink
                    text: "Открыть поддержку"
                }

                HomeButton {
                    objectName: "vuru-release-protection-button"
                    homeStyle: home.homeStyle
                    visible: home.v.showReleaseButton
                    enabled: home.v.releaseEnabled
                    text: home.v.releaseLabel
                    Accessible.name: home.v.releaseLabel
                    onClicked: releaseDialog.open()
                }

                Text {
                    objectName: "vuru-release-error-text"
                    visible: home.v.releaseError !== ""
                    width: panel.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: home.v.releaseError
                    color: home.homeStyle.error
                    font: Theme.font("notice")
                }

                // The advanced mode's sections: the subscription, then the connection options
                // (transport and strict protection, each opening the settings).
                Item { width: 1; height: 24; visible: !home.v.simpleMode }
                AtmosphereSection {
                    objectName: "vuru-subscription-section"
                    visible: !home.v.simpleMode
                    width: panel.width
                    title: "Подписка Vantora"
                    icon: "key"
                    Loader {
                        active: !home.v.simpleMode
                        width: Math.min(460, panel.width)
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
                    width: panel.width
                    transportProtocol: home.controller.transportProtocol
                    strict: home.controller.strictKillSwitch
                    onOpenSettings: home.openSettings()
                }

                VuruFullSubscriptionCard {
                    width: panel.width
                    visible: home.v.showFullCard
                    controller: home.controller
                    homeStyle: home.homeStyle
                }
                HomeButton {
                    anchors.right: parent.right
                    visible: home.v.showFullCard
                    homeStyle: home.homeStyle
                    text: "Свернуть"
                    onClicked: home.controller.collapseEditor()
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
                visible: home.v.showFooterTile
                homeStyle: home.homeStyle
                subtitle: home.v.tileSubtitle
                warning: home.v.tileWarning
            }
        }
    }

    Dialog {
        id: importDialog
        objectName: "vuru-add-subscription-dialog"
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: home.controller.importDialogOpen
        title: "Добавить подписку?"
        font.family: Theme.fontFamily
        Column {
            spacing: 6
            Text {
                text: "Обнаружена ссылка на подписку Vantora:"
                font: Theme.font("dialogContent")
            }
            Text {
                text: home.controller.importMaskedLink
                font: Theme.font("dialogContent", Font.Bold)
            }
            Text {
                text: "Добавить её в приложение?"
                font: Theme.font("dialogContent")
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "vuru-dialog-cancel-import-button"
                text: "Отмена"
                onClicked: home.controller.answerImport(false)
            }
            Button {
                objectName: "vuru-dialog-confirm-import-button"
                text: "Добавить"
                onClicked: home.controller.answerImport(true)
            }
        }
    }

    Dialog {
        id: releaseDialog
        objectName: "vuru-release-confirm-dialog"
        anchors.centerIn: parent
        modal: true
        title: "Снять защиту?"
        font.family: Theme.fontFamily
        Text {
            width: 360
            wrapMode: Text.WordWrap
            text: "После снятия защиты интернет будет работать напрямую, без защиты Vantora."
            font: Theme.font("dialogContent")
        }
        footer: DialogButtonBox {
            Button {
                objectName: "vuru-release-cancel-button"
                text: "Отмена"
                onClicked: releaseDialog.close()
            }
            Button {
                objectName: "vuru-release-confirm-button"
                text: "Снять защиту"
                palette.buttonText: home.homeStyle.error
                background: Rectangle {
                    radius: 14
                    color: Qt.rgba(home.homeStyle.error.r, home.homeStyle.error.g,
                                   home.homeStyle.error.b, 0.14)
                    border.color: Qt.rgba(home.homeStyle.error.r, home.homeStyle.error.g,
                                          home.homeStyle.error.b, 0.55)
                }
                onClicked: {
                    releaseDialog.close()
                    home.controller.handleReleaseProtection()
                }
            }
        }
    }

    Dialog {
        id: wfpDialog
        objectName: "vuru-wfp-details-dialog"
        anchors.centerIn: parent
        modal: true
        title: "Мешает другая программа"
        font.family: Theme.fontFamily
        ScrollView {
            implicitWidth: 420
            implicitHeight: Math.min(320, explanation.implicitHeight)
            TextArea {
                id: explanation
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                text: home.v.conflictExplanation
                font: Theme.font("dialogContent")
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Закрыть"
                onClicked: wfpDialog.close()
            }
        }
    }

    Rectangle {
        id: snackBar
        objectName: snackKey
        property string snackKey: "home-snack"
        property alias message: snackText.text
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(560, home.width - 32)
        height: snackText.implicitHeight + 24
        radius: 14
        visible: false
        color: home.homeStyle.surface
        border.color: home.homeStyle.outline
        Text {
            id: snackText
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            wrapMode: Text.WordWrap
            color: home.homeStyle.titleText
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
            snackBar.visible = true
            snackTimer.interval = durationMs
            snackTimer.restart()
        }
    }
}
