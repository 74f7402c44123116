// The diagnostics console's page: what the console's state shows, which action each control
// starts and when it is enabled. The page keeps no state of its own; the console decides, this
// file only shows. With the tracked control the plain engine start, the profile check, the TUN
// admission check and the protection read are not offered: their notes and the recovery block
// stand in their place.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Settings
import Vantora.Console

Item {
    id: page
    required property HomeScreen console
    readonly property bool tracked: console?.tracked ?? false
    readonly property bool directControl: console?.native ?? false
    // Emitted by the app bar's back button.
    signal back()

    Component.onCompleted: Qt.callLater(() => { if (page.console) page.console.shown() })

    AtmospherePageSurface {
        id: surface
        anchors.fill: parent

        Rectangle {
            id: appBar
            objectName: "diagnostics-app-bar"
            width: parent.width
            height: surface.look.toolbarHeight
            color: surface.look.appBarBackground
            AbstractButton {
                id: pageBack
                objectName: "diagnostics-back-button"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                padding: 8
                Accessible.name: "Назад"
                onClicked: page.back()
                AtmosphereFocusRing { control: pageBack; controlRadius: 20 }
                contentItem: AtmosphereIcon { name: "back"; color: surface.look.appBarTitle }
            }
            Text {
                anchors.left: pageBack.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "Vantora"
                font: Theme.font("appBarTitle")
                color: surface.look.appBarTitle
            }
        }

        Flickable {
            id: scroll
            objectName: "home-scroll"
            anchors.fill: parent
            anchors.topMargin: appBar.height
            contentHeight: column.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: column
                width: Math.min(scroll.width - 32, 620)
                x: (scroll.width - width) / 2
                y: 24
                spacing: 16

                // 1. Header.
                AtmosphereIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 64
                    height: 64
                    name: "power"
                    color: Theme.primary
                }
                AtmosphereText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Защищённое подключение не включено"
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    role: "dialogTitle"
                    color: Theme.onSurface
                    wrapMode: Text.WordWrap
                }
                AtmosphereText {
                    objectName: "diagnostics-proxy-headline"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.console?.proxyHeadline ?? ""
                    role: "bodyMedium"
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.WordWrap
                }

                // 2. Saved profiles.
                Row {
                    width: parent.width
                    spacing: 8
                    ConsoleLine {
                        objectName: "saved-profile-list-status"
                        width: parent.width - refreshTop.width - 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.console?.listStatus ?? ""
                    }
                    AtmosphereButton {
                        id: refreshTop
                        objectName: "saved-profile-refresh-top"
                        variant: "text"
                        text: "Обновить список профилей"
                        enabled: !(page.console?.profileBusy ?? true)
                        onClicked: page.console.listProfiles()
                    }
                }
                // 3. The saved profiles' drop-down.
                ComboBox {
                    id: profileBox
                    objectName: "saved-profile-dropdown"
                    width: parent.width
                    visible: count > 0
                    model: page.console?.profiles ?? []
                    textRole: "text"
                    valueRole: "id"
                    currentIndex: page.console?.selectedIndex ?? -1
                    displayText: currentIndex < 0 ? "Сохранённый профиль" : currentText
                    enabled: !(page.console?.profileBusy ?? true)
                    onActivated: index => page.console.loadProfile(valueAt(index))
                    // The toolkit's entry, its name drawn as plain text: a profile's name is
                    // whatever its file says.
                    delegate: ItemDelegate {
                        id: entry
                        width: ListView.view.width
                        text: Array.isArray(profileBox.model) ? modelData[profileBox.textRole]
                                                              : model[profileBox.textRole]
                        palette.text: profileBox.palette.text
                        palette.highlightedText: profileBox.palette.highlightedText
                        font.weight: profileBox.currentIndex === index ? Font.DemiBold : Font.Normal
                        highlighted: profileBox.highlightedIndex === index
                        hoverEnabled: profileBox.hoverEnabled
                        contentItem: Text {
                            text: entry.text
                            textFormat: Text.PlainText
                            font: entry.font
                            color: entry.highlighted ? entry.palette.highlightedText : entry.palette.text
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }

                // 4. The main button.
                AtmosphereButton {
                    objectName: "diagnostics-connect-button"
                    width: parent.width
                    filled: true
                    text: (page.console?.connecting ?? false) ? "Проверка прокси…"
                                                               : "Запустить и проверить локальный прокси"
                    enabled: page.console?.startEnabled ?? false
                    onClicked: page.console.connectProfile()
                }
                // 5. The note.
                ConsoleCard {
                    ConsoleLine {
                        muted: true
                        text: "Выберите сохранённый профиль или введите новый ниже. Кнопка проверяет локальный прокси через удалённый egress, но не включает защищённое подключение и не меняет маршруты или DNS Windows."
                    }
                }

                // 6. Strict mode.
                ConsoleCard {
                    visible: page.console?.strictAvailable ?? false
                    title: "Параметры безопасности"
                    SettingsTile {
                        objectName: "vuru-strict-mode-switch"
                        isSwitch: true
                        checked: page.console?.strictMode ?? false
                        enabled: !(page.console?.strictBusy ?? true)
                        title: "Строгий режим (не пускать трафик без защиты)"
                        subtitle: "Если защищённое подключение разорвано, блокировать трафик до восстановления без перехода на прямое соединение"
                        onToggledTo: value => page.console.toggleStrictMode(value)
                    }
                }

                // 7. The engine check.
                ConsoleCard {
                    title: "Проверка сетевого модуля"
                    ConsoleLine {
                        muted: true
                        text: "Проверяет движки на этом компьютере. Это не подключение к сервису и не проверка защиты трафика."
                    }
                    AtmosphereButton {
                        objectName: "diagnostics-local-check-button"
                        text: (page.console?.checking ?? false) ? "Идёт проверка…" : "Запустить локальную проверку"
                        enabled: !(page.console?.checking ?? true)
                        onClicked: page.console.check()
                    }
                    ProgressBar {
                        width: parent.width
                        visible: page.console?.checking ?? false
                        indeterminate: true
                    }
                    Repeater {
                        model: page.console?.localCheckLines ?? []
                        ConsoleLine { required property string modelData; text: modelData }
                    }
                    ConsoleLine {
                        visible: page.console?.checkFailed ?? false
                        text: "Не удалось выполнить проверку. Убедитесь, что запускаете полную сборку с сетевым модулем."
                    }
                }

                // 8. The preliminary check of the protected connection.
                ConsoleCard {
                    title: "Защищённое подключение: предварительная проверка"
                    ConsoleLine {
                        muted: true
                        text: "Читает барьеры будущего TUN в установленной службе. Не запускает подключение и не меняет сеть."
                    }
                    ConsoleLine {
                        objectName: "diagnostics-tracked-tun-note"
                        visible: page.tracked
                        text: "Служба работает в режиме локального прокси. TUN и защита сети проходят отдельную приёмку; этот экран их не включает."
                    }
                    AtmosphereButton {
                        objectName: "diagnostics-admission-button"
                        visible: !page.tracked
                        text: (page.console?.admissionChecking ?? false) ? "Проверка условий…" : "Проверить условия TUN"
                        enabled: !(page.console?.admissionChecking ?? true)
                        onClicked: page.console.checkManagedAdmission()
                    }
                    Repeater {
                        model: page.console?.admissionLines ?? []
                        ConsoleLine { required property string modelData; text: modelData }
                    }
                    ConsoleLine {
                        muted: true
                        text: "Защищённый запуск не включён до приёмки. Проверка ниже ничего не включает и не снимает. Результат — снимок по запросу, не непрерывный мониторинг."
                    }
                    AtmosphereButton {
                        objectName: "diagnostics-protection-button"
                        visible: page.directControl
                        text: (page.console?.protectionChecking ?? false) ? "Чтение статуса защиты…" : "Проверить правила защиты"
                        enabled: !(page.console?.protectionChecking ?? true)
                        onClicked: page.console.checkProtection()
                    }
                    Repeater {
                        model: page.console?.protectionLines ?? []
                        ConsoleLine { required property string modelData; text: modelData }
                    }
                    // The recovery block (tracked only).
                    Column {
                        objectName: "diagnostics-recovery-block"
                        visible: page.tracked
                        width: parent.width
                        spacing: 8
                        ConsoleLine {
                            objectName: "diagnostics-recovery-record-note"
                            visible: page.console?.hasRecoveryRecord ?? false
                            text: "Сохранена незавершённая операция. Новый запуск заблокирован до подтверждённой остановки. Повторный запуск приложения запись не сбрасывает."
                        }
                        ConsoleLine {
                            muted: true
                            text: "Проверка исходного запуска только читает состояние. Снятие записи — отдельное действие по подтверждению остановки, без переключения службы."
                        }
                        AtmosphereButton {
                            objectName: "diagnostics-recovery-check-button"
                            text: (page.console?.recoveryChecking ?? false) ? "Чтение исходной операции…" : "Проверить незавершённый запуск"
                            enabled: !(page.console?.recoveryChecking ?? true)
                            onClicked: page.console.checkProxyRecovery()
                        }
                        ConsoleLine {
                            objectName: "diagnostics-recovery-status"
                            text: page.console?.recoveryText ?? ""
                        }
                        AtmosphereButton {
                            objectName: "diagnostics-release-button"
                            visible: page.console?.hasRecoveryRecord ?? false
                            text: (page.console?.releasing ?? false) ? "Проверка подтверждения остановки…" : "Проверить подтверждение и снять запись"
                            enabled: page.console?.releaseEnabled ?? false
                            onClicked: page.console.releaseProxyRecovery()
                        }
                        ConsoleLine {
                            objectName: "diagnostics-release-result"
                            text: page.console?.releaseText ?? ""
                        }
                    }
                }

                // 9. The host check.
                ConsoleCard {
                    title: "Управляющий host"
                    ConsoleLine {
                        muted: true
                        text: "Проверяет защищённый локальный IPC. Это не запуск подключения."
                    }
                    AtmosphereButton {
                        objectName: "diagnostics-host-check-button"
                        text: (page.console?.hostChecking ?? false) ? "Проверка host…" : "Проверить host IPC"
                        enabled: !(page.console?.hostChecking ?? true)
                        onClicked: page.console.checkHost()
                    }
                    ConsoleLine {
                        objectName: "diagnostics-host-result"
                        text: page.console?.hostResultText ?? ""
                    }
                }

                // 10. The connection profile.
                ConsoleCard {
                    title: "Профиль подключения"
                    ConsoleLine {
                        muted: true
                        text: "Добавьте Nimbar через форму или вставьте schema-1 JSON. Проверка не запускает подключение и не изменяет сеть."
                    }
                    Row {
                        spacing: 8
                        AtmosphereButton {
                            objectName: "diagnostics-add-nimbar-button"
                            iconName: "plus"
                            text: "Добавить Nimbar"
                            enabled: !(page.console?.profileBusy ?? true)
                            onClicked: page.console.addNimbar()
                        }
                        AtmosphereButton {
                            objectName: "diagnostics-json-button"
                            variant: "text"
                            text: (page.console?.showJson ?? false) ? "Скрыть JSON" : "Показать JSON (с секретами)"
                            onClicked: page.console.toggleJson()
                        }
                    }
                    Column {
                        width: parent.width
                        spacing: 4
                        visible: page.console?.showJson ?? false
                        AtmosphereText {
                            text: "JSON-профиль"
                            role: "notice"
                            color: Theme.onSurfaceVariant
                            Accessible.ignored: true
                        }
                        ScrollView {
                            id: editorScroll
                            width: parent.width
                            readonly property real lineHeight: Theme.linePixels("bodyMedium", editor.font)
                            height: Math.min(Math.max(editor.implicitHeight, lineHeight * 5 + 24),
                                             lineHeight * 6 + 24)
                            TextArea {
                                id: editor
                                objectName: "diagnostics-profile-editor"
                                readonly property var look: Theme.fieldLook(Theme.dark, false,
                                                            { disabled: !enabled, focused: activeFocus })
                                text: page.console?.editorText ?? ""
                                wrapMode: TextEdit.Wrap
                                placeholderText: '{"schema":1,"engine":"xray",…}'
                                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                                font: Theme.font("bodyMedium")
                                color: look.foreground
                                placeholderTextColor: Qt.rgba(look.foreground.r, look.foreground.g,
                                                              look.foreground.b, 0.6)
                                leftPadding: 16
                                rightPadding: 16
                                topPadding: 12
                                bottomPadding: 12
                                Accessible.name: "JSON-профиль"
                                // At most 65536 characters: what goes past is not taken.
                                onTextChanged: {
                                    if (length > 65536) remove(65536, length)
                                    if (page.console && page.console.editorText !== text)
                                        page.console.editorText = text
                                }
                                background: Rectangle {
                                    radius: editor.look.radius
                                    color: "transparent"
                                    border.color: editor.activeFocus ? Theme.primary : Theme.outline
                                    border.width: editor.activeFocus ? 2 : 1
                                }
                            }
                        }
                    }
                    ConsoleLine {
                        objectName: "diagnostics-tracked-profile-note"
                        visible: page.tracked
                        muted: true
                        text: "Сохранение проверяет формат профиля. Доступность сервера подтверждается только после «Подключить и проверить»."
                    }
                    AtmosphereButton {
                        objectName: "diagnostics-validate-button"
                        visible: !page.tracked
                        text: (page.console?.validating ?? false) ? "Проверка профиля…" : "Проверить профиль"
                        enabled: !(page.console?.validating ?? true)
                        onClicked: page.console.validateProfile()
                    }
                    Row {
                        spacing: 8
                        AtmosphereButton {
                            objectName: "diagnostics-save-profile-button"
                            text: (page.console?.profileBusy ?? false) ? "Сохранение…" : "Сохранить профиль"
                            enabled: !(page.console?.profileBusy ?? true)
                            onClicked: page.console.saveProfile()
                        }
                        AtmosphereButton {
                            objectName: "diagnostics-refresh-profiles-button"
                            variant: "text"
                            text: "Обновить сохранённые"
                            enabled: !(page.console?.profileBusy ?? true)
                            onClicked: page.console.listProfiles()
                        }
                    }
                    ConsoleLine {
                        objectName: "diagnostics-profile-error"
                        text: page.console?.profileError ?? ""
                        color: Theme.error
                    }
                    ConsoleLine {
                        objectName: "diagnostics-validation-result"
                        text: page.console?.validationText ?? ""
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        AtmosphereButton {
                            objectName: "diagnostics-start-engine-button"
                            visible: page.directControl
                            text: "Запустить engine"
                            enabled: (page.console?.canStart ?? false) && !(page.console?.healthChecking ?? true)
                            onClicked: page.console.startProfile()
                        }
                        AtmosphereButton {
                            objectName: "diagnostics-connect-check-button"
                            text: (page.console?.connecting ?? false) ? "Проверка egress…" : "Подключить и проверить"
                            enabled: (page.console?.canStart ?? false) && !(page.console?.healthChecking ?? true)
                            onClicked: page.console.connectProfile()
                        }
                        AtmosphereButton {
                            objectName: "diagnostics-stop-button"
                            variant: "text"
                            text: page.console?.stopLabel ?? ""
                            enabled: !(page.console?.stopPending ?? true)
                            onClicked: page.console.stopProfile()
                        }
                    }
                    ConsoleLine {
                        objectName: "diagnostics-engine-result"
                        text: page.console?.engineResultText ?? ""
                    }
                    ConsoleLine {
                        objectName: "diagnostics-connection-label"
                        text: page.console?.connectionText ?? ""
                    }
                    AtmosphereButton {
                        objectName: "diagnostics-health-button"
                        text: (page.console?.healthChecking ?? false) ? "Проверка egress…"
                              : page.tracked ? "Проверить текущий прокси" : "Проверить удалённый egress"
                        enabled: page.console?.healthEnabled ?? false
                        onClicked: page.console.healthRemote()
                    }
                    ConsoleLine {
                        visible: page.tracked
                        muted: true
                        text: "Проверяется профиль активной операции, не новый выбранный профиль. После восстановления из записи без секретов доступна адресная остановка."
                    }
                    ConsoleLine {
                        objectName: "diagnostics-health-result"
                        text: page.console?.healthResultText ?? ""
                    }
                }

                // 11. About.
                AtmosphereButton {
                    objectName: "diagnostics-about-button"
                    variant: "text"
                    iconName: "info"
                    text: "О сборке"
                    onClicked: aboutDialog.open()
                }
            }
        }
    }

    AtmosphereDialog {
        id: aboutDialog
        objectName: "diagnostics-about-dialog"
        title: "Vantora"
        AtmosphereText {
            width: aboutDialog.textWidth
            text: "Версия " + App.version
            role: "bodyMedium"
            color: Theme.onSurface
        }
        actions: AtmosphereButton {
            variant: "text"
            text: "Закрыть"
            onClicked: aboutDialog.close()
        }
    }

    NimbarProfileDialog {
        id: nimbarDialog
        objectName: "nimbar-profile-dialog"
        onFinished: document => page.console.nimbarDialogClosed(document)
    }
    Connections {
        target: page.console
        function onNimbarDialogRequested() { nimbarDialog.openFresh() }
    }
}
