// The Android home: the update card (its updater and controller built as the home starts and
// disposed of as it closes), the import confirmation, the permission notice, the status card and the
// connect control, and the subscription card alone and prominent while the subscription gate
// holds. The simple layout adds the subscription card or tile under them; the advanced one
// (the settings' mode) the node row, the subscription section and the stability card.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

AtmospherePageSurface {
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

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: 24
            y: 32
            width: parent.width - 48
            spacing: 20

            // The update card, taking no space while it has nothing to show.
            Loader {
                active: home.model.updateBanner !== null
                visible: active && home.model.updateBanner.shown
                width: column.width
                sourceComponent: AndroidUpdateBanner {
                    model: home.model.updateBanner
                    width: column.width
                }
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

                StabilityCard {
                    width: parent.width
                    model: home.model
                    homeStyle: home.homeStyle
                }
            }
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
        function onReconnected() { reconnectedSnack.show() }
    }

    // "The protection is back" for 4 s.
    Rectangle {
        id: reconnectedSnack
        objectName: "mobile-reconnected-snack"
        function show() { visible = true; hideTimer.restart() }
        visible: false
        z: 10
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width - 32, snackText.implicitWidth + 32)
        height: snackText.implicitHeight + 24
        radius: 12
        color: Theme.dark ? "#e6e8f0" : "#2b2f3a"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: snackText.text
        AtmosphereText {
            id: snackText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.parent.width - 64)
            wrapMode: Text.WordWrap
            text: "Подключение восстановлено — интернет защищён"
            role: "bodyMedium"
            color: Theme.dark ? "#1b1e27" : "#f3f4f8"
        }
        Timer { id: hideTimer; interval: 4000; onTriggered: reconnectedSnack.visible = false }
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

    SubscriptionDetails {
        id: details
        model: home.model
        homeStyle: home.homeStyle
    }
}
