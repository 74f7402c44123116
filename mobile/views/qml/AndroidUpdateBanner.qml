// The Android update card: the offered and installed versions, the change lines or the notes,
// and by the run's state its progress with a cancel, the check, the installer's start, the
// failure with a retry, or the update button. A mandatory update takes the warning palette and
// never offers the close button. When packages may not be installed the update button opens
// the choice sheet. It draws what its model decides.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

Rectangle {
    id: card
    required property AndroidUpdateBannerModel model
    readonly property bool dark: Theme.dark
    readonly property color accent: model.accent(dark).valid ? model.accent(dark) : Theme.primary

    objectName: "android-update-banner"
    visible: model.shown
    implicitHeight: visible ? body.implicitHeight + 32 : 0
    radius: 16
    color: model.background(dark)
    border.width: 1
    border.color: model.border(dark)

    Connections {
        target: card.model
        function onChoiceSheetRequested() {
            if (card.visible) choiceSheet.open()
        }
    }

    AndroidUpdateChoiceSheet {
        id: choiceSheet
        model: card.model
    }

    Column {
        id: body
        x: 16
        y: 16
        width: card.width - 32
        spacing: 10

        Row {
            width: parent.width
            spacing: 12
            AtmosphereIcon {
                objectName: "android_update_icon"
                width: 24
                height: 24
                name: card.model.mandatory ? "warning" : "update"
                color: card.accent
            }
            Column {
                width: parent.width - 36 - (dismissButton.visible ? dismissButton.width + 12 : 0)
                spacing: 2
                AtmosphereText {
                    objectName: "android_update_title"
                    width: parent.width
                    text: card.model.title
                    role: "titleMedium"
                    color: Theme.text
                    wrapMode: Text.WordWrap
                }
                AtmosphereText {
                    objectName: "android_update_subtitle"
                    text: card.model.subtitle
                    role: "listTileSubtitle"
                    color: Theme.onSurfaceVariant
                }
            }
            AtmosphereButton {
                id: dismissButton
                objectName: "android_update_dismiss_button"
                visible: card.model.canDismiss
                variant: "text"
                iconName: "close"
                text: ""
                ToolTip.visible: hovered
                ToolTip.text: "Скрыть"
                Accessible.name: "Скрыть"
                onClicked: card.model.dismiss()
            }
        }

        UpdateChangeLogView {
            width: body.width
            changes: card.model.changes
            collapsedCount: 2
        }
        AtmosphereText {
            objectName: "android_update_notes"
            visible: card.model.changes.length === 0 && card.model.notes !== ""
            width: body.width
            text: card.model.notes
            role: "listTileSubtitle"
            color: Theme.text
            wrapMode: Text.WordWrap
        }

        // Download progress with its cancel.
        Column {
            visible: card.model.actionPart === "progress"
            width: body.width
            spacing: 6
            ProgressBar {
                objectName: "android_update_progress"
                width: parent.width
                height: 8
                indeterminate: !card.model.progressDeterminate
                value: card.model.progressFraction
            }
            Item {
                width: parent.width
                implicitHeight: cancelButton.implicitHeight
                AtmosphereText {
                    objectName: "android_update_progress_text"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - cancelButton.width - 8
                    text: card.model.progressLine
                    role: "listTileSubtitle"
                    color: Theme.onSurfaceVariant
                    elide: Text.ElideRight
                }
                AtmosphereButton {
                    id: cancelButton
                    objectName: "android_update_cancel_button"
                    anchors.right: parent.right
                    variant: "text"
                    text: "Отмена"
                    onClicked: card.model.cancel()
                }
            }
        }
        Row {
            visible: card.model.actionPart === "verifying" || card.model.actionPart === "installing"
            spacing: 8
            AtmosphereSpinner { width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
            AtmosphereText {
                objectName: "android_update_busy_text"
                text: card.model.actionPart === "verifying" ? "Проверяем файл…" : "Запуск установки обновления..."
                role: "listTileSubtitle"
                font.weight: Font.DemiBold
                color: Theme.text
            }
        }
        Column {
            visible: card.model.actionPart === "error"
            width: body.width
            spacing: 8
            AtmosphereText {
                objectName: "android_update_error"
                width: parent.width
                text: card.model.errorText
                role: "listTileSubtitle"
                color: card.dark ? "#FFB4AB" : "#BA1A1A"
                // Digests are long words: they break where they must.
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
            AtmosphereButton {
                objectName: "android_update_retry_button"
                variant: "tonal"
                iconName: "refresh"
                text: "Повторить"
                onClicked: card.model.retry()
            }
        }
        AtmosphereButton {
            objectName: "android_update_button"
            visible: card.model.actionPart === "update"
            filled: true
            iconName: "download"
            text: "Обновить"
            onClicked: card.model.update()
        }
    }
}
