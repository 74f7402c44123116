// The messenger login's view: the header with its close button, then what the flow's state
// shows (preparing, waiting for the approval with the countdown, loading the profile, or the
// error with a retry). The flow decides; this file only shows.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Support

Column {
    id: view
    required property TelegramLoginFlowController flow
    readonly property string flowState: flow ? flow.state : "starting"
    readonly property color errorColor: Theme.error
    // The header's close button, shown in every state.
    readonly property Item closeControl: closeButton

    spacing: 16

    Item {
        width: view.width
        height: 48
        Rectangle {
            id: badge
            width: 44
            height: 44
            radius: 12
            anchors.verticalCenter: parent.verticalCenter
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
            AtmosphereIcon {
                anchors.centerIn: parent
                width: 24
                height: 24
                name: "send"
                color: Theme.primary
            }
        }
        AtmosphereText {
            anchors.left: badge.right
            anchors.leftMargin: 12
            anchors.right: closeButton.left
            anchors.verticalCenter: parent.verticalCenter
            text: "Вход через Telegram"
            role: "dialogTitle"
            color: Theme.dialogTitle
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        AbstractButton {
            id: closeButton
            objectName: "telegram-login-close-button"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            padding: 10
            hoverEnabled: true
            Accessible.name: "Закрыть"
            ToolTip.visible: hovered
            ToolTip.text: "Закрыть"
            onClicked: view.flow.close()
            AtmosphereFocusRing { control: closeButton; controlRadius: 20 }
            contentItem: AtmosphereIcon { name: "close"; color: Theme.onSurfaceVariant }
        }
    }

    Row {
        objectName: "telegram-login-starting"
        visible: view.flowState === "starting"
        spacing: 12
        AtmosphereSpinner { color: Theme.primary; anchors.verticalCenter: parent.verticalCenter }
        AtmosphereText {
            anchors.verticalCenter: parent.verticalCenter
            text: "Подготовка защищённого входа…"
            role: "bodyMedium"
            color: Theme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Column {
        objectName: "telegram-login-waiting"
        visible: view.flowState === "waitingApproval"
        width: view.width
        spacing: 16
        Rectangle {
            width: parent.width
            height: waitColumn.implicitHeight + 32
            radius: 12
            color: "transparent"
            border.color: Theme.outlineVariant
            Column {
                id: waitColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 10
                Item {
                    width: parent.width
                    height: 28
                    AtmosphereSpinner {
                        id: waitSpinner
                        width: 16
                        height: 16
                        anchors.verticalCenter: parent.verticalCenter
                        color: Theme.primary
                    }
                    AtmosphereText {
                        anchors.left: waitSpinner.right
                        anchors.leftMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Ожидание подтверждения в боте"
                        role: "bodyMedium"
                        color: Theme.onSurface
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "telegram-login-timer"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: view.flow ? view.flow.timerText : ""
                        textFormat: Text.PlainText
                        font.family: "monospace"
                        font.pixelSize: 16
                        font.bold: true
                        color: view.flow && view.flow.timerWarning ? view.errorColor
                                                                   : Theme.onSurfaceVariant
                    }
                }
                AtmosphereText {
                    width: parent.width
                    text: view.flow ? view.flow.approvalHint : ""
                    role: "notice"
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Row {
            spacing: 12
            AtmosphereButton {
                objectName: "telegram-login-open-bot-button"
                variant: "filled"
                text: "Открыть Telegram"
                onClicked: view.flow.openBot()
            }
            AtmosphereButton {
                objectName: "telegram-login-cancel-button"
                text: "Отмена"
                onClicked: view.flow.close()
            }
        }
    }

    Row {
        objectName: "telegram-login-fetching"
        visible: view.flowState === "fetchingSub" || view.flowState === "saving"
        spacing: 12
        AtmosphereSpinner { color: Theme.primary; anchors.verticalCenter: parent.verticalCenter }
        AtmosphereText {
            anchors.verticalCenter: parent.verticalCenter
            text: "Вход подтверждён! Загрузка профиля…"
            role: "bodyMedium"
            color: Theme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Column {
        objectName: "telegram-login-error"
        visible: view.flowState === "error"
        width: view.width
        spacing: 16
        Rectangle {
            width: parent.width
            height: errorRow.implicitHeight + 32
            radius: 12
            color: Qt.rgba(view.errorColor.r, view.errorColor.g, view.errorColor.b, 0.10)
            Row {
                id: errorRow
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12
                AtmosphereIcon { width: 22; height: 22; name: "alert"; color: view.errorColor }
                AtmosphereText {
                    objectName: "telegram-login-error-text"
                    width: parent.width - 34
                    text: view.flow ? view.flow.errorText : ""
                    role: "bodyMedium"
                    color: Theme.onSurface
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
            }
        }
        Row {
            spacing: 12
            AtmosphereButton {
                objectName: "telegram-login-retry-button"
                variant: "filled"
                text: "Попробовать снова"
                onClicked: view.flow.start()
            }
            AtmosphereButton {
                objectName: "telegram-login-close-error-button"
                text: "Закрыть"
                onClicked: view.flow.close()
            }
        }
    }
}
