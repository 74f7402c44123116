// The update card of the home screen: the offered and running versions, the change lines (two,
// and the rest behind a toggle) or the notes, and by the update's state its progress, the
// publisher check, the launch with the administrator hint, the failure with a retry, or the
// update and copy-link actions. It draws what its model decides; a mandatory update takes the
// amber palette and offers no hide button.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Rectangle {
    id: card
    // A WindowsUpdateBannerModel.
    required property var model
    readonly property bool dark: Theme.dark
    readonly property color titleInk: model.titleColor(dark).valid ? model.titleColor(dark) : Theme.text
    readonly property color lineInk: model.lineColor(dark).valid ? model.lineColor(dark) : Theme.text

    objectName: "windows-update-banner"
    visible: model.shown
    implicitHeight: body.implicitHeight + 32
    radius: 16
    color: model.background(dark)
    border.width: 1.5
    border.color: model.border(dark)

    Column {
        id: body
        x: 16
        y: 16
        width: card.width - 32
        spacing: 8

        Row {
            width: parent.width
            spacing: 12
            Text {
                objectName: "windows-update-icon"
                text: card.model.mandatory ? "⚠" : "⟳"
                textFormat: Text.PlainText
                font: Theme.font("appBarTitle")
                color: card.model.icon(card.dark).valid ? card.model.icon(card.dark) : Theme.primary
            }
            Column {
                width: parent.width - 34 - (hideButton.visible ? hideButton.width + 12 : 0)
                spacing: 2
                AtmosphereText {
                    objectName: "windows-update-title"
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    width: parent.width
                    text: card.model.title
                    role: "titleMedium"
                    font.bold: true
                    color: card.titleInk
                    wrapMode: Text.WordWrap
                }
                AtmosphereText {
                    objectName: "windows-update-current"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: card.model.currentLine
                    role: "listTileSubtitle"
                    color: card.lineInk
                }
            }
            AtmosphereButton {
                id: hideButton
                objectName: "windows-update-hide"
                visible: card.model.canHide
                enabled: !card.model.busy
                variant: "text"
                text: "✕"
                ToolTip.visible: hovered
                ToolTip.text: "Скрыть"
                Accessible.name: "Скрыть"
                onClicked: card.model.hide()
            }
        }

        UpdateChangeLogView {
            width: body.width
            changes: card.model.changes
            collapsedCount: 2
        }
        Rectangle {
            objectName: "windows-update-notes"
            visible: card.model.changes.length === 0 && card.model.notes !== ""
            width: body.width
            implicitHeight: notesText.implicitHeight + 12
            radius: 8
            color: Qt.rgba(0, 0, 0, card.dark ? 0.18 : 0.05)
            AtmosphereText {
                id: notesText
                x: 8
                y: 6
                width: parent.width - 16
                text: card.model.notes
                role: "listTileSubtitle"
                font.italic: true
                color: card.lineInk
                wrapMode: Text.WordWrap
            }
        }

        // While the update runs (its download or the service's job, the publisher check, the
        // installer's launch) the card has no control: this part holds the keyboard that pressed
        // "Обновить" in the card, with its ring, and a screen reader reads the stage from it. So
        // the keyboard stays with the update, and goes on to the retry when it fails.
        Control {
            id: working
            objectName: "windows-update-working"
            readonly property string part: card.model.lowerPart
            visible: part === "progress" || part === "verifying" || part === "launching"
            width: body.width
            padding: 0
            focusPolicy: Qt.TabFocus
            Accessible.role: Accessible.Grouping
            Accessible.name: part === "progress" ? card.model.progressLeft
                             : part === "verifying" ? "Проверяем подпись…"
                             : "Проверка файлов и запуск установщика..."
            AtmosphereFocusRing { control: working; controlRadius: 4 }
            contentItem: Column {
                spacing: 0
                // Progress of a download or of the service's job.
                Column {
                    visible: card.model.lowerPart === "progress"
                    width: working.availableWidth
                    spacing: 4
                    ProgressBar {
                        objectName: "windows-update-progress"
                        width: parent.width
                        indeterminate: !card.model.progressDeterminate
                        value: card.model.progressFraction
                    }
                    Item {
                        width: parent.width
                        implicitHeight: progressLeft.implicitHeight
                        AtmosphereText {
                            id: progressLeft
                            objectName: "windows-update-progress-left"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            text: card.model.progressLeft
                            role: "listTileSubtitle"
                            color: card.lineInk
                        }
                        AtmosphereText {
                            objectName: "windows-update-progress-right"
                            anchors.right: parent.right
                            text: card.model.progressRight
                            role: "listTileSubtitle"
                            color: card.lineInk
                        }
                    }
                }
                Row {
                    visible: card.model.lowerPart === "verifying"
                    spacing: 8
                    AtmosphereSpinner { width: 16; height: 16 }
                    AtmosphereText {
                        objectName: "windows-update-verifying"
                        text: "Проверяем подпись…"
                        role: "listTileSubtitle"
                        color: card.lineInk
                    }
                }
                Column {
                    visible: card.model.lowerPart === "launching"
                    spacing: 2
                    Row {
                        spacing: 8
                        AtmosphereSpinner { width: 16; height: 16 }
                        AtmosphereText {
                            text: "Проверка файлов и запуск установщика..."
                            role: "listTileSubtitle"
                            font.italic: true
                            color: card.lineInk
                        }
                    }
                    AtmosphereText {
                        objectName: "windows-update-uac-hint"
                        text: "Подтвердите запрос администратора в панели задач Windows"
                        role: "listTileSubtitle"
                        color: card.lineInk
                    }
                }
            }
        }
        Row {
            visible: card.model.lowerPart === "error"
            width: body.width
            spacing: 8
            AtmosphereIcon { width: 22; height: 22; name: "blocked"; color: "#DC2626" }
            AtmosphereText {
                objectName: "windows-update-error"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: parent.width - 140
                text: card.model.errorText
                role: "listTileSubtitle"
                color: "#DC2626"
                wrapMode: Text.WordWrap
            }
            AtmosphereButton {
                objectName: "windows-update-retry"
                variant: "text"
                text: "Повторить"
                enabled: !card.model.busy
                onClicked: card.model.retry()
            }
        }
        Item {
            visible: card.model.lowerPart === "actions"
            width: body.width
            implicitHeight: updateButton.implicitHeight
            Row {
                anchors.right: parent.right
                spacing: 8
                AtmosphereButton {
                    objectName: "windows-update-copy"
                    variant: "text"
                    text: "Скопировать ссылку"
                    onClicked: card.model.copyLink()
                }
                AtmosphereButton {
                    id: updateButton
                    objectName: "windows-update-update"
                    filled: true
                    text: "⟳ Обновить"
                    enabled: !card.model.busy
                    tint: card.model.updateButton(card.dark).valid ? card.model.updateButton(card.dark) : Theme.primary
                    onClicked: card.model.update()
                }
            }
        }
        AtmosphereText {
            objectName: "windows-update-copied"
            visible: card.model.linkCopied
            text: "Ссылка скопирована в буфер обмена"
            role: "listTileSubtitle"
            color: card.lineInk
        }
    }
}
