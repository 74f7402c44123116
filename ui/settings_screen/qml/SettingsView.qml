// The settings screen: the about, mode and theme cards always; the sections of the network,
// protection and system controls only in the advanced mode; the report entry, the reset and the
// footer. The controller decides and stores; this file only shows.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Item {
    id: screen
    required property var controller
    readonly property bool wide: width >= 720
    readonly property bool advanced: controller.advanced
    // Where the page shows its notices, also those a page it pushed hands on as it closes.
    readonly property Item pageNotice: snackBar
    // The page form's back arrow: whoever opened the page closes it.
    signal backRequested()

    Component.onCompleted: controller.setShown(true)
    Component.onDestruction: if (controller) controller.setShown(false)

    // The screen lies on the page surface and takes its local theme (`surface.look`) for the
    // app bar, cards, tiles and chips.
    AtmospherePageSurface {
        id: surface
        objectName: "settings-screen"
        anchors.fill: parent
        embedded: screen.controller.embedded

        // The page form: a bar with the title, the version and the update check.
        Rectangle {
            id: appBar
            objectName: "settings-app-bar"
            visible: !screen.controller.embedded
            width: parent.width
            // Not `visible`, which also turns false while the page lies hidden under another:
            // the scrolled column below would move up and lose its place.
            height: !screen.controller.embedded ? surface.look.toolbarHeight : 0
            color: surface.look.appBarBackground
            AbstractButton {
                id: backButton
                objectName: "settings-back-button"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                Accessible.name: qsTr("Назад")
                onClicked: screen.backRequested()
                AtmosphereFocusRing { control: backButton; controlRadius: 20 }
                contentItem: Text {
                    text: "←"
                    font: Theme.font("appBarTitle")
                    color: surface.look.appBarTitle
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
            Column {
                anchors.left: backButton.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "settings-app-bar-title"
                    text: qsTr("Настройки")
                    font: Theme.font("appBarTitle")
                    color: surface.look.appBarTitle
                }
                Text {
                    text: screen.controller.versionText
                    textFormat: Text.PlainText
                    font: Theme.font("listTileSubtitle")
                    color: Theme.onSurfaceVariant
                }
            }
            AbstractButton {
                id: checkButton
                objectName: "settings-appbar-check-update-button"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                enabled: !screen.controller.checkingUpdate
                Accessible.name: qsTr("Проверить обновления")
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Проверить обновления")
                onClicked: screen.controller.checkForUpdate()
                AtmosphereFocusRing { control: checkButton; controlRadius: 20 }
                contentItem: AtmosphereIcon { name: "refresh"; color: Theme.onSurface }
            }
        }

        Flickable {
            id: scroll
            objectName: "settings-scroll"
            anchors.fill: parent
            anchors.topMargin: appBar.height
            contentHeight: column.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            // Brings a section heading into view 4 % below the top, at once under reduced motion.
            function jumpTo(heading) {
                if (!heading || !heading.visible) return
                const y = heading.mapToItem(column, 0, 0).y + column.y - height * 0.04
                const target = Math.max(0, Math.min(y, contentHeight - height))
                jumpAnimation.stop()
                if (Theme.reducedMotion) {
                    contentY = target
                    return
                }
                jumpAnimation.to = target
                jumpAnimation.start()
            }

            NumberAnimation {
                id: jumpAnimation
                target: scroll
                property: "contentY"
                duration: 280
                easing.type: Easing.OutCubic
            }

            Column {
                id: column
                readonly property real maxWidth: screen.controller.embedded ? 640 : 720
                // Embedded, the column keeps the margins of the shell's other pages.
                readonly property var section: ShellMetrics.sectionMetrics(scroll.width)
                width: screen.controller.embedded
                       ? Math.min(maxWidth, scroll.width - section.left - section.right)
                       : Math.min(maxWidth, scroll.width - (screen.wide ? 48 : 32))
                x: screen.controller.embedded ? section.left : (scroll.width - width) / 2
                y: screen.controller.embedded ? section.top : 16
                spacing: 16

                Text {
                    objectName: "settings-embedded-title"
                    visible: screen.controller.embedded
                    text: qsTr("Настройки")
                    font: Theme.font(screen.wide ? "sectionTitleWide" : "sectionTitle")
                    color: Theme.onSurface
                }

                SettingsCard {
                    objectName: "settings-about-card"
                    embedded: screen.controller.embedded
                    width: column.width
                    Row {
                        spacing: 10
                        AtmosphereIcon { width: 20; height: 20; name: "info"; color: Theme.primary }
                        Text {
                            text: qsTr("О приложении")
                            font: Theme.font("titleMedium")
                            color: Theme.onSurface
                        }
                    }
                    Text {
                        objectName: "settings-version-text"
                        text: screen.controller.versionText
                        textFormat: Text.PlainText
                        font: Theme.font("bodyMedium")
                        color: Theme.onSurfaceVariant
                    }
                    SettingsTile {
                        objectName: "settings-check-update-tile"
                        title: qsTr("Проверить обновления")
                        subtitle: screen.controller.checkingUpdate
                                  ? qsTr("Проверка наличия обновлений…")
                                  : qsTr("Проверить последнюю версию")
                        busy: screen.controller.checkingUpdate
                        enabled: !screen.controller.checkingUpdate
                        onClicked: screen.controller.checkForUpdate()
                    }
                }

                SettingsCard {
                    embedded: screen.controller.embedded
                    width: column.width
                    Text {
                        text: qsTr("Режим интерфейса")
                        font: Theme.font("titleMedium")
                        color: Theme.onSurface
                    }
                    AtmosphereChoiceSelector {
                        objectName: "client-mode-selector"
                        width: parent.width
                        segments: [{ value: "simple", label: qsTr("Простой") },
                                   { value: "advanced", label: qsTr("Расширенный") }]
                        selected: [screen.controller.mode]
                        onSelectionChanged: values => screen.controller.selectMode(values[0])
                    }
                    Text {
                        width: parent.width
                        text: screen.controller.modeDescription
                        textFormat: Text.PlainText
                        font: Theme.font("listTileSubtitle")
                        color: Theme.onSurfaceVariant
                        wrapMode: Text.WordWrap
                    }
                }

                SettingsCard {
                    embedded: screen.controller.embedded
                    width: column.width
                    Text {
                        text: qsTr("Тема оформления")
                        font: Theme.font("titleMedium")
                        color: Theme.onSurface
                    }
                    AtmosphereChoiceSelector {
                        objectName: "settings-theme-selector"
                        width: parent.width
                        segments: [{ value: "system", label: qsTr("Как в системе") },
                                   { value: "light", label: qsTr("Светлая") },
                                   { value: "dark", label: qsTr("Тёмная") }]
                        selected: [screen.controller.themeMode]
                        onSelectionChanged: values => screen.controller.selectTheme(values[0])
                    }
                }

                // The advanced sections: made only in the advanced mode.
                Loader {
                    id: advancedLoader
                    width: column.width
                    active: screen.advanced
                    visible: active
                    sourceComponent: AdvancedSettings {
                        controller: screen.controller
                        embedded: screen.controller.embedded
                        onJumpRequested: heading => scroll.jumpTo(heading)
                        onCustomDomainsRequested: screen.openCustomDomains()
                    }
                }

                SettingsCard {
                    embedded: screen.controller.embedded
                    width: column.width
                    SettingsTile {
                        objectName: "settings-report-problem-tile"
                        title: qsTr("Сообщить о проблеме")
                        subtitle: qsTr("Отправить отзыв или сообщение об ошибке разработчикам")
                        onClicked: screen.controller.reportProblem()
                    }
                }

                AtmosphereButton {
                    objectName: "settings-reset-defaults-button"
                    anchors.horizontalCenter: parent.horizontalCenter
                    variant: "text"
                    iconName: "refresh"
                    text: qsTr("Сбросить настройки к рекомендованным")
                    onClicked: screen.controller.requestReset()
                }

                Text {
                    objectName: "settings-build-version-footer"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: screen.controller.footerText
                    textFormat: Text.PlainText
                    font: Theme.font("listTileSubtitle")
                    color: Theme.onSurfaceVariant
                }
            }
        }
    }

    SettingsConfirmDialog {
        id: advancedDialog
        objectName: "advanced-mode-dialog"
        title: qsTr("Расширенный режим")
        message: qsTr("В расширенном режиме вы можете вручную выбирать узлы выхода, способ связи и настраивать исключения.") + "\n\n" + qsTr("Большинство параметров уже настроены сервером оптимально. Входные серверы в РФ скрыты для стабильности работы.")
        confirmText: qsTr("Включить")
        confirmKey: "confirm-advanced-mode-button"
        onAnswered: confirmed => screen.controller.answerAdvancedMode(confirmed)
    }
    SettingsConfirmDialog {
        id: resetDialog
        objectName: "reset-defaults-dialog"
        title: qsTr("Сбросить настройки?")
        message: qsTr("Все параметры клиента будут возвращены к рекомендованным сервером значениям по умолчанию. Режим интерфейса переключится в простой.")
        confirmText: qsTr("Сбросить")
        confirmKey: "confirm-reset-defaults-button"
        onAnswered: confirmed => screen.controller.answerReset(confirmed)
    }
    UpdateChannelDialog {
        id: channelDialog
        objectName: "update-channel-dialog"
        onAnswered: channel => screen.controller.chooseUpdateChannel(channel)
    }
    CustomDomainsDialog {
        id: domainsDialog
        objectName: "custom-domains-dialog"
        controller: screen.controller
        onAnswered: domains => screen.controller.saveCustomDomains(domains)
    }
    function openCustomDomains() { domainsDialog.openWith(controller.customDomains) }

    Connections {
        target: screen.controller
        function onAdvancedModeConfirmationRequested() { advancedDialog.open() }
        function onResetConfirmationRequested() { resetDialog.open() }
        function onUpdateChannelDialogRequested(current) {
            channelDialog.current = current
            channelDialog.open()
        }
        function onSnack(text, key, durationMs) { snackBar.show(text, key, durationMs) }
        function onUpdateOffered(text) {
            snackBar.offer(text, qsTr("Обновить"), "settings-update-available-snack")
        }
    }

    SettingsSnackBar {
        id: snackBar
        onActionPressed: screen.controller.installOfferedUpdate()
    }
}
