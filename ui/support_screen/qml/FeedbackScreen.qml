// The feedback screen ("Сообщить о проблеме"): the description, the log check box, the
// screenshot, the send button and the one-click diagnostics. A page of its own with a title bar,
// or embedded in a host view with a back button. Every control is disabled while the controller
// sends; the controller decides, this file only shows. Embedded, the host shows the notices.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Settings
import Vantora.Support

Item {
    id: screen
    required property FeedbackScreenController controller
    readonly property bool embedded: controller?.embedded ?? false
    readonly property bool busy: controller?.sending ?? false
    // A page's notice, which outlives the page (AtmospherePageStack); embedded, the host's.
    readonly property Item pageNotice: embedded ? null : snackBar

    Component.onCompleted: controller.open()
    Component.onDestruction: if (controller) controller.dismiss()

    implicitHeight: embedded ? form.implicitHeight : 640

    AtmospherePageSurface {
        id: surface
        anchors.fill: parent
        embedded: screen.embedded

        Rectangle {
            id: appBar
            objectName: "feedback-app-bar"
            visible: !screen.embedded
            width: parent.width
            // Not `visible`, which also turns false while the page lies hidden under another.
            height: !screen.embedded ? surface.look.toolbarHeight : 0
            color: surface.look.appBarBackground
            AbstractButton {
                id: pageBack
                objectName: "feedback-back-button"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                padding: 8
                enabled: !screen.busy
                Accessible.name: "Назад"
                onClicked: screen.controller.close()
                AtmosphereFocusRing { control: pageBack; controlRadius: 20 }
                contentItem: AtmosphereIcon { name: "back"; color: surface.look.appBarTitle }
            }
            Text {
                anchors.left: pageBack.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "Сообщить о проблеме"
                font: Theme.font("appBarTitle")
                color: surface.look.appBarTitle
            }
        }

        Flickable {
            id: scroll
            anchors.fill: parent
            anchors.topMargin: appBar.height
            contentHeight: form.implicitHeight + 32
            clip: !screen.embedded
            interactive: !screen.embedded
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: form
                objectName: screen.embedded ? "feedback-embedded" : "feedback-page"
                width: Math.min(screen.width - (screen.embedded ? 0 : 32), 720)
                x: (screen.width - width) / 2
                y: screen.embedded ? 0 : 16
                spacing: 16

                AtmosphereButton {
                    objectName: "feedback-embedded-back"
                    visible: screen.embedded
                    variant: "text"
                    enabled: !screen.busy
                    iconName: "back"
                    text: "Назад"
                    onClicked: screen.controller.close()
                }
                AtmosphereText {
                    visible: screen.embedded
                    text: "Сообщить о проблеме"
                    role: "dialogTitle"
                    color: Theme.onSurface
                }
                AtmosphereText {
                    width: form.width
                    text: "Расскажите, что вы делали и что пошло не так. Скриншот и журнал помогут нам разобраться."
                    role: "bodyMedium"
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.WordWrap
                }

                Column {
                    width: form.width
                    spacing: 4
                    // The field carries this label as its accessible name.
                    AtmosphereText {
                        text: "Описание проблемы"
                        role: "notice"
                        color: Theme.onSurfaceVariant
                        Accessible.ignored: true
                    }
                    ScrollView {
                        id: descriptionScroll
                        width: parent.width
                        readonly property real lineHeight: Theme.linePixels("bodyMedium", description.font)
                        height: Math.min(Math.max(description.implicitHeight, lineHeight * 4 + 24),
                                         lineHeight * 8 + 24)
                        TextArea {
                            id: description
                            objectName: "feedback-text-field"
                            readonly property var look: Theme.fieldLook(Theme.dark, false,
                                                        { disabled: !enabled, focused: activeFocus })
                            enabled: !screen.busy
                            wrapMode: TextEdit.Wrap
                            placeholderText: "Что пошло не так? Опишите ваши действия и возникшую ошибку..."
                            font: Theme.font("bodyMedium")
                            color: look.foreground
                            placeholderTextColor: Qt.rgba(look.foreground.r, look.foreground.g,
                                                          look.foreground.b, 0.6)
                            leftPadding: 16
                            rightPadding: 16
                            topPadding: 12
                            bottomPadding: 12
                            Accessible.name: "Описание проблемы"
                            // At most 4000 characters: what goes past is not taken.
                            onTextChanged: if (length > 4000) remove(4000, length)
                            background: Rectangle {
                                radius: description.look.radius
                                color: description.look.background
                                border.color: description.look.outline
                                border.width: description.look.outlineWidth
                            }
                        }
                    }
                    AtmosphereText {
                        objectName: "feedback-text-counter"
                        anchors.right: parent.right
                        text: description.length + "/4000"
                        role: "notice"
                        color: Theme.onSurfaceVariant
                    }
                }

                AbstractButton {
                    id: attachLog
                    objectName: "feedback-attach-log-checkbox"
                    width: form.width
                    enabled: !screen.busy
                    checkable: true
                    checked: screen.controller?.attachLog ?? true
                    implicitHeight: Math.max(48, logTexts.implicitHeight + 16)
                    hoverEnabled: true
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: "Приложить журнал"
                    Accessible.checked: checked
                    onToggled: screen.controller.attachLog = checked
                    AtmosphereFocusRing { control: attachLog; controlRadius: 10 }
                    background: Rectangle {
                        radius: 10
                        color: attachLog.hovered && attachLog.enabled
                               ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06)
                               : "transparent"
                    }
                    contentItem: Item {
                        Rectangle {
                            id: box
                            width: 20
                            height: 20
                            anchors.verticalCenter: parent.verticalCenter
                            radius: 4
                            color: attachLog.checked ? Theme.primary : "transparent"
                            border.color: attachLog.checked ? Theme.primary : Theme.outline
                            border.width: 2
                            AtmosphereIcon {
                                anchors.fill: parent
                                anchors.margins: 1
                                visible: attachLog.checked
                                name: "check"
                                color: Theme.surface
                            }
                        }
                        Column {
                            id: logTexts
                            anchors.left: box.right
                            anchors.leftMargin: 16
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            AtmosphereText {
                                width: parent.width
                                text: "Приложить журнал"
                                role: "listTileTitle"
                                color: Theme.onSurface
                            }
                            AtmosphereText {
                                width: parent.width
                                text: "Последние 500 событий. Ключи, пароли и адреса скрываются автоматически."
                                role: "listTileSubtitle"
                                color: Theme.onSurfaceVariant
                                wrapMode: Text.WordWrap
                            }
                        }
                    }
                }

                AtmosphereIconButton {
                    objectName: "feedback-attach-screenshot-button"
                    visible: !(screen.controller?.hasScreenshot ?? false)
                    enabled: !screen.busy
                    iconName: "image"
                    text: "Прикрепить скриншот"
                    onClicked: screen.controller.pickScreenshot()
                }
                Rectangle {
                    objectName: "feedback-screenshot-preview-card"
                    visible: screen.controller?.hasScreenshot ?? false
                    width: form.width
                    height: 64
                    radius: 12
                    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06)
                    border.color: Theme.outlineVariant
                    AtmosphereIcon {
                        id: shotIcon
                        x: 16
                        width: 24
                        height: 24
                        anchors.verticalCenter: parent.verticalCenter
                        name: "image"
                        color: Theme.primary
                    }
                    Column {
                        anchors.left: shotIcon.right
                        anchors.leftMargin: 12
                        anchors.right: removeShot.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        AtmosphereText {
                            objectName: "feedback-screenshot-name"
                            width: parent.width
                            text: screen.controller?.screenshotName ?? ""
                            role: "listTileTitle"
                            color: Theme.onSurface
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        AtmosphereText {
                            objectName: "feedback-screenshot-size"
                            text: screen.controller?.screenshotSize ?? ""
                            role: "listTileSubtitle"
                            color: Theme.onSurfaceVariant
                        }
                    }
                    AbstractButton {
                        id: removeShot
                        objectName: "feedback-remove-screenshot-button"
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 40
                        height: 40
                        padding: 10
                        enabled: !screen.busy
                        hoverEnabled: true
                        Accessible.name: "Удалить скриншот"
                        ToolTip.visible: hovered
                        ToolTip.text: "Удалить скриншот"
                        onClicked: screen.controller.removeScreenshot()
                        AtmosphereFocusRing { control: removeShot; controlRadius: 20 }
                        contentItem: AtmosphereIcon { name: "close"; color: Theme.onSurfaceVariant }
                    }
                }

                AtmosphereIconButton {
                    objectName: "feedback-submit-button"
                    width: form.width
                    variant: "filled"
                    enabled: !screen.busy
                    busy: screen.busy
                    iconName: "send"
                    text: screen.busy ? "Отправка..." : "Отправить"
                    Accessible.name: "Отправить"
                    onClicked: screen.controller.submit(description.text)
                }
                AtmosphereIconButton {
                    objectName: "feedback-quick-diagnostics-button"
                    width: form.width
                    enabled: !screen.busy
                    iconName: "pulse"
                    text: "Отправить диагностику в один клик"
                    onClicked: screen.controller.sendQuickDiagnostics()
                }
            }
        }
    }

    // A page shows its own notices, and hands them on as it closes; embedded, the host shows
    // them (they outlive the screen).
    SettingsSnackBar {
        id: snackBar
    }
    Connections {
        target: screen.embedded ? null : screen.controller
        function onNotice(key, text, durationMs) { snackBar.show(text, key, durationMs) }
    }
}
