// The sections only the advanced mode shows: the jump row, transport, traffic exceptions,
// protection, network and system.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Column {
    id: advanced
    required property var controller
    property bool embedded: false
    signal jumpRequested(var heading)
    signal customDomainsRequested()

    spacing: 16

    component SectionHeading: Text {
        textFormat: Text.PlainText
        font: Theme.font("atmosphereSectionTitle")
        color: Theme.onSurfaceVariant
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Flickable {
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
                    onClicked: advanced.jumpRequested(modelData.section)
                }
            }
        }
    }

    SettingsCard {
        embedded: advanced.embedded
        width: advanced.width
        SectionHeading { id: transportHeading; text: qsTr("Маршрутизация и транспорт") }
        Text {
            text: qsTr("Транспорт")
            font: Theme.font("titleMedium")
            color: Theme.onSurface
        }
        AtmosphereChoiceSelector {
            objectName: "settings-protocol-selector"
            width: parent.width
            segments: [{ value: "auto", label: qsTr("Автоматически") },
                       { value: "hysteria2", label: qsTr("Основной") },
                       { value: "xhttp", label: qsTr("Резервный") }]
            selected: [advanced.controller.transportProtocol]
            onSelectionChanged: values => advanced.controller.selectTransport(values[0])
        }
        Text {
            width: parent.width
            text: advanced.controller.transportDescription
            textFormat: Text.PlainText
            font: Theme.font("listTileSubtitle")
            color: Theme.onSurfaceVariant
            wrapMode: Text.WordWrap
        }
    }

    SettingsCard {
        embedded: advanced.embedded
        width: advanced.width
        SectionHeading { id: exceptionsHeading; text: qsTr("Исключения трафика") }
        SettingsTile {
            objectName: "settings-lan-bypass-tile"
            isSwitch: true
            checked: advanced.controller.lanBypass
            title: qsTr("Доступ к локальной сети (LAN)")
            subtitle: qsTr("Прямое соединение с домашними устройствами, роутером и сетевыми ресурсами (192.168.x.x, 10.x.x.x)")
            onToggledTo: value => advanced.controller.setLanBypass(value)
        }
        SettingsTile {
            objectName: "settings-custom-bypass-tile"
            title: qsTr("Свои сайты и домены")
            subtitle: advanced.controller.customDomainsSubtitle
            onClicked: advanced.customDomainsRequested()
        }
        AtmosphereNotice {
            objectName: "settings-windows-wfp-notice"
            width: parent.width
            message: qsTr("На Windows фильтрация работает на уровне сетевых адресов и доменов, поэтому исключения настраиваются для сайтов, а не отдельных программ.")
        }
    }

    SettingsCard {
        embedded: advanced.embedded
        width: advanced.width
        SectionHeading { id: protectionHeading; text: qsTr("Безопасность и обрыв связи") }
        SettingsTile {
            objectName: "settings-strict-kill-switch-tile"
            isSwitch: true
            checked: advanced.controller.strictKillSwitch
            title: qsTr("Строгая защита при обрыве")
            subtitle: advanced.controller.strictSubtitle
            onToggledTo: value => advanced.controller.setStrictKillSwitch(value)
        }
    }

    SettingsCard {
        embedded: advanced.embedded
        width: advanced.width
        SectionHeading { id: networkHeading; text: qsTr("Сеть и DNS") }
        SettingsTile {
            objectName: "settings-block-ipv6-tile"
            isSwitch: true
            checked: advanced.controller.blockIpv6
            title: qsTr("Блокировка IPv6")
            subtitle: advanced.controller.ipv6Subtitle
            onToggledTo: value => advanced.controller.setBlockIpv6(value)
        }
        SettingsTile {
            showChevron: false
            enabled: false
            title: qsTr("Серверы имён (DNS)")
            subtitle: qsTr("Имена сайтов запрашиваются через защищённое соединение, а не у провайдера.")
        }
    }

    SettingsCard {
        embedded: advanced.embedded
        width: advanced.width
        SectionHeading { id: systemHeading; text: qsTr("Система и автозапуск") }
        SettingsTile {
            objectName: "settings-auto-connect-tile"
            isSwitch: true
            checked: advanced.controller.autoConnect
            title: qsTr("Подключаться при запуске")
            subtitle: qsTr("Защита включится сама при открытии приложения")
            onToggledTo: value => advanced.controller.setAutoConnect(value)
        }
        SettingsTile {
            objectName: "settings-auto-launch-tile"
            isSwitch: true
            checked: advanced.controller.autoLaunch
            title: qsTr("Автозапуск с Windows")
            subtitle: qsTr("Vantora запустится при входе в Windows и будет ждать в области уведомлений")
            onToggledTo: value => advanced.controller.setAutoLaunch(value)
        }
        SettingsTile {
            objectName: "settings-close-to-tray-tile"
            isSwitch: true
            checked: advanced.controller.closeToTray
            title: qsTr("Сворачивать в трей при закрытии")
            subtitle: qsTr("Кнопка × сворачивает окно, а не закрывает приложение")
            onToggledTo: value => advanced.controller.setCloseToTray(value)
        }
        SettingsTile {
            objectName: "settings-update-channel-tile"
            title: qsTr("Канал обновлений")
            subtitle: advanced.controller.updateChannelSubtitle
            onClicked: advanced.controller.openUpdateChannelDialog()
        }
        SettingsTile {
            objectName: "settings-crash-reports-switch"
            isSwitch: true
            checked: advanced.controller.sendCrashReports
            title: qsTr("Отчёты об ошибках")
            subtitle: qsTr("При сбое анонимный отчёт поможет нам исправить ошибку")
            onToggledTo: value => advanced.controller.setSendCrashReports(value)
        }
        Column {
            objectName: "settings-test-crash-tile"
            visible: advanced.controller.testReportShown
            width: parent.width
            spacing: 6
            SettingsTile {
                showChevron: false
                title: qsTr("Проверить отправку отчёта")
                subtitle: qsTr("Отправляет тестовое диагностическое событие на сервер")
            }
            AtmosphereButton {
                objectName: "send-test-crash-button"
                width: parent.width
                text: qsTr("Отправить")
                onClicked: advanced.controller.sendTestReport()
            }
        }
        SettingsTile {
            objectName: "settings-open-diagnostics-tile"
            title: qsTr("Панель диагностики")
            subtitle: qsTr("Журналы работы для поиска неполадок")
            enabled: advanced.controller.diagnosticsEnabled
            onClicked: advanced.controller.openDiagnostics()
        }
    }
}
