// The settings page of the Android home, embedded as the shell's settings destination or as a
// page of its own: the about, mode and theme cards always; in the advanced mode the jump row (a
// chip a section, which scrolls that section into view), the transport, the traffic exceptions
// (applications and sites, opening their screens, and the local network), the protection
// (strict mode and the system's always-on setting), IPv6 and DNS, and the system group (connect
// at start, update channel, crash reports, diagnostics); the report entry, the reset and the
// footer. The settings controller stores and applies; after a change
// that shapes the tunnel the home reconnects a connection that is up or coming up.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Settings
import Vantora.Mobile

Item {
    id: screen
    required property var controller
    required property MobileHomeModel model
    readonly property bool embedded: controller ? controller.embedded : true
    readonly property bool advanced: controller ? controller.advanced : false
    signal backRequested()
    signal appBypassRequested()
    signal domainBypassRequested()
    // The report entry of a page of its own: the feedback form as a page of its own.
    signal feedbackRequested()

    Component.onCompleted: if (controller) controller.setShown(true)
    Component.onDestruction: if (controller) controller.setShown(false)

    component SectionHeading: Text {
        textFormat: Text.PlainText
        font: Theme.font("atmosphereSectionTitle")
        color: Theme.onSurfaceVariant
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    AtmospherePageSurface {
        id: surface
        objectName: "settings-screen"
        anchors.fill: parent
        embedded: screen.embedded

        Rectangle {
            id: appBar
            objectName: "settings-app-bar"
            visible: !screen.embedded
            width: parent.width
            height: visible ? surface.look.toolbarHeight : 0
            color: surface.look.appBarBackground
            AbstractButton {
                id: backButton
                objectName: "settings-back-button"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                padding: 8
                Accessible.name: "Назад"
                onClicked: screen.backRequested()
                AtmosphereFocusRing { control: backButton; controlRadius: 20 }
                contentItem: AtmosphereIcon { name: "back"; color: surface.look.appBarTitle }
            }
            Column {
                anchors.left: backButton.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: "Настройки"
                    font: Theme.font("appBarTitle")
                    color: surface.look.appBarTitle
                }
                Text {
                    text: screen.controller ? screen.controller.versionText : ""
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
                padding: 8
                enabled: !screen.controller.checkingUpdate
                Accessible.name: "Проверить обновления"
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
            contentHeight: column.implicitHeight + 96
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
                x: 16
                y: 16
                width: Math.min(screen.embedded ? 640 : 720, scroll.width - 32)
                spacing: 16

                Text {
                    visible: screen.embedded
                    text: "Настройки"
                    font: Theme.font("sectionTitle")
                    color: Theme.onSurface
                }

                SettingsCard {
                    objectName: "settings-about-card"
                    embedded: screen.embedded
                    width: column.width
                    Text {
                        text: "О приложении"
                        font: Theme.font("titleMedium")
                        color: Theme.onSurface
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
                        title: "Проверить обновления"
                        readonly property bool checking: screen.controller.checkingUpdate
                                                         || (screen.embedded && screen.model.checkingUpdate)
                        subtitle: checking ? "Проверка наличия обновлений…" : "Проверить последнюю версию"
                        busy: checking
                        enabled: !checking
                        onClicked: screen.controller.checkForUpdate()
                    }
                }

                SettingsCard {
                    embedded: screen.embedded
                    width: column.width
                    Text {
                        text: "Режим интерфейса"
                        font: Theme.font("titleMedium")
                        color: Theme.onSurface
                    }
                    AtmosphereChoiceSelector {
                        objectName: "client-mode-selector"
                        width: parent.width
                        segments: [{ value: "simple", label: "Простой" },
                                   { value: "advanced", label: "Расширенный" }]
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
                    embedded: screen.embedded
                    width: column.width
                    Text {
                        text: "Тема оформления"
                        font: Theme.font("titleMedium")
                        color: Theme.onSurface
                    }
                    AtmosphereChoiceSelector {
                        objectName: "settings-theme-selector"
                        width: parent.width
                        segments: [{ value: "system", label: "Как в системе" },
                                   { value: "light", label: "Светлая" },
                                   { value: "dark", label: "Тёмная" }]
                        selected: [screen.controller.themeMode]
                        onSelectionChanged: values => screen.controller.selectTheme(values[0])
                    }
                }

                // The advanced sections.
                Column {
                    objectName: "settings-advanced-sections"
                    visible: screen.advanced
                    width: column.width
                    spacing: 16

                    // The jump row: a chip for each section below, which scrolls it into view.
                    Flickable {
                        objectName: "settings-jump-row"
                        width: parent.width
                        height: 40
                        contentWidth: chips.implicitWidth
                        flickableDirection: Flickable.HorizontalFlick
                        clip: true
                        Row {
                            id: chips
                            spacing: 8
                            Repeater {
                                model: [
                                    { label: "Транспорт", section: transportHeading },
                                    { label: "Исключения", section: exceptionsHeading },
                                    { label: "Защита", section: protectionHeading },
                                    { label: "Сеть", section: networkHeading },
                                    { label: "Система", section: systemHeading }
                                ]
                                delegate: AtmosphereChip {
                                    required property var modelData
                                    objectName: "settings-jump-" + modelData.label
                                    text: modelData.label + " ↓"
                                    Accessible.name: modelData.label
                                    onClicked: scroll.jumpTo(modelData.section)
                                }
                            }
                        }
                    }

                    SettingsCard {
                        embedded: screen.embedded
                        width: column.width
                        SectionHeading { id: transportHeading; text: "Маршрутизация и транспорт" }
                        AtmosphereChoiceSelector {
                            objectName: "settings-protocol-selector"
                            width: parent.width
                            segments: [{ value: "auto", label: "Автоматически" },
                                       { value: "hysteria2", label: "Основной" },
                                       { value: "xhttp", label: "Резервный" }]
                            selected: [screen.controller.transportProtocol]
                            onSelectionChanged: values => {
                                screen.controller.selectTransport(values[0])
                                screen.model.notifyAndReconnectIfNeeded()
                            }
                        }
                        Text {
                            width: parent.width
                            text: screen.controller.transportDescription
                            textFormat: Text.PlainText
                            font: Theme.font("listTileSubtitle")
                            color: Theme.onSurfaceVariant
                            wrapMode: Text.WordWrap
                        }
                    }

                    SettingsCard {
                        embedded: screen.embedded
                        width: column.width
                        SectionHeading { id: exceptionsHeading; text: "Исключения трафика" }
                        SettingsTile {
                            objectName: "settings-app-bypass-tile"
                            title: "Исключения приложений"
                            subtitle: screen.model.appBypassSubtitle
                            onClicked: screen.appBypassRequested()
                        }
                        SettingsTile {
                            objectName: "settings-domain-bypass-tile"
                            title: "Исключения сайтов"
                            subtitle: screen.model.domainBypassSubtitle
                            onClicked: screen.domainBypassRequested()
                        }
                        SettingsTile {
                            objectName: "settings-lan-bypass-tile"
                            isSwitch: true
                            checked: screen.controller.lanBypass
                            title: "Доступ к локальной сети"
                            subtitle: "Прямой доступ к локальным устройствам (принтеры, роутер, 192.168.x.x)"
                            onToggledTo: value => {
                                screen.controller.setLanBypass(value)
                                screen.model.notifyAndReconnectIfNeeded()
                            }
                        }
                    }

                    SettingsCard {
                        embedded: screen.embedded
                        width: column.width
                        SectionHeading { id: protectionHeading; text: "Безопасность и обрыв связи" }
                        SettingsTile {
                            objectName: "settings-strict-kill-switch-tile"
                            isSwitch: true
                            checked: screen.controller.strictKillSwitch
                            title: "Строгая защита при обрыве"
                            subtitle: screen.controller.strictSubtitle
                            onToggledTo: value => {
                                screen.controller.setStrictKillSwitch(value)
                                screen.model.notifyAndReconnectIfNeeded()
                            }
                        }
                        Column {
                            objectName: "settings-always-on-tile"
                            width: parent.width
                            spacing: 8
                            Text {
                                text: "Постоянное подключение"
                                font: Theme.font("listTileTitle")
                                color: Theme.onSurface
                            }
                            Text {
                                width: parent.width
                                text: "В системных настройках Android можно включить постоянную защиту. Не включайте опцию «Блокировать соединения без защиты», чтобы прямой интернет не прерывался при отключении."
                                font: Theme.font("listTileSubtitle")
                                color: Theme.onSurfaceVariant
                                wrapMode: Text.WordWrap
                            }
                            AtmosphereButton {
                                objectName: "settings-open-vpn-settings-button"
                                width: parent.width
                                variant: "tonal"
                                text: "Открыть"
                                onClicked: screen.model.openNetworkSettings()
                            }
                        }
                    }

                    SettingsCard {
                        embedded: screen.embedded
                        width: column.width
                        SectionHeading { id: networkHeading; text: "Сеть и DNS" }
                        SettingsTile {
                            objectName: "settings-block-ipv6-tile"
                            isSwitch: true
                            checked: screen.controller.blockIpv6
                            title: "Блокировка IPv6"
                            subtitle: "Блокировать трафик IPv6 для исключения утечек реального адреса"
                            onToggledTo: value => {
                                screen.controller.setBlockIpv6(value)
                                screen.model.notifyAndReconnectIfNeeded()
                            }
                        }
                        SettingsTile {
                            showChevron: false
                            title: "Серверы имён (DNS)"
                            subtitle: "Имена сайтов запрашиваются через защищённое соединение, а не у провайдера."
                        }
                    }

                    SettingsCard {
                        embedded: screen.embedded
                        width: column.width
                        SectionHeading { id: systemHeading; text: "Система и автозапуск" }
                        SettingsTile {
                            objectName: "settings-auto-connect-tile"
                            isSwitch: true
                            checked: screen.controller.autoConnect
                            title: "Подключаться при запуске"
                            subtitle: "Защита включится сама при открытии приложения"
                            onToggledTo: value => screen.controller.setAutoConnect(value)
                        }
                        SettingsTile {
                            objectName: "settings-update-channel-tile"
                            showChevron: false
                            title: "Канал обновлений"
                            subtitle: screen.controller.updateChannel === "stable" ? "Стабильные релизы"
                                                                                 : "Бета-версии (новые функции)"
                        }
                        ComboBox {
                            objectName: "settings-update-channel-dropdown"
                            width: parent.width
                            textRole: "label"
                            valueRole: "value"
                            model: [{ value: "vuru", label: "Бета-версии" },
                                    { value: "stable", label: "Стабильные" }]
                            currentIndex: screen.controller.updateChannel === "stable" ? 1 : 0
                            onActivated: index => screen.controller.chooseUpdateChannel(valueAt(index))
                        }
                        SettingsTile {
                            objectName: "settings-crash-reports-switch"
                            isSwitch: true
                            checked: screen.controller.sendCrashReports
                            title: "Отчёты об ошибках"
                            subtitle: "При сбое анонимный отчёт поможет нам исправить ошибку"
                            onToggledTo: value => screen.controller.setSendCrashReports(value)
                        }
                        SettingsTile {
                            objectName: "settings-test-crash-tile"
                            visible: screen.controller.testReportShown
                            title: "Проверить отправку отчёта"
                            subtitle: "Отправляет тестовое диагностическое событие на сервер"
                            onClicked: screen.controller.sendTestReport()
                        }
                        SettingsTile {
                            objectName: "settings-open-diagnostics-tile"
                            enabled: screen.controller.diagnosticsEnabled
                            title: "Панель диагностики"
                            subtitle: "Журналы работы для поиска неполадок"
                            onClicked: screen.controller.openDiagnostics()
                        }
                    }
                }

                SettingsCard {
                    embedded: screen.embedded
                    width: column.width
                    SettingsTile {
                        objectName: "settings-report-problem-tile"
                        title: "Сообщить о проблеме"
                        subtitle: "Отправить отзыв или сообщение об ошибке разработчикам"
                        onClicked: screen.embedded ? screen.controller.reportProblem()
                                                   : screen.feedbackRequested()
                    }
                }

                AtmosphereButton {
                    objectName: "settings-reset-defaults-button"
                    anchors.horizontalCenter: parent.horizontalCenter
                    variant: "text"
                    text: "↻ Сбросить настройки к рекомендованным"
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
        title: "Расширенный режим"
        message: "В расширенном режиме вы можете вручную выбирать узлы выхода, способ связи и настраивать исключения.\n\nБольшинство параметров уже настроены сервером оптимально. Входные серверы в РФ скрыты для стабильности работы."
        confirmText: "Включить"
        confirmKey: "confirm-advanced-mode-button"
        onAnswered: confirmed => screen.controller.answerAdvancedMode(confirmed)
    }
    SettingsConfirmDialog {
        id: resetDialog
        objectName: "reset-defaults-dialog"
        title: "Сбросить настройки?"
        message: "Все параметры клиента будут возвращены к рекомендованным сервером значениям по умолчанию. Режим интерфейса переключится в простой."
        confirmText: "Сбросить"
        confirmKey: "confirm-reset-defaults-button"
        onAnswered: confirmed => {
            screen.controller.answerReset(confirmed)
            if (confirmed) screen.model.notifyAndReconnectIfNeeded()
        }
    }

    Connections {
        target: screen.controller
        function onAdvancedModeConfirmationRequested() { advancedDialog.open() }
        function onResetConfirmationRequested() { resetDialog.open() }
        function onSnack(text, key, durationMs) { snackBar.show(text, key, durationMs) }
    }

    SettingsSnackBar {
        id: snackBar
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
    }
}
