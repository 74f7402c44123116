// The choice of the update channel: two options, the one stored when the dialog opened marked.
// Closing it without choosing answers the empty text. It opens on the marked option, whose press
// changes nothing; with neither marked, on the dialog itself, so that Enter chooses nothing
// until Tab reaches an option.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AtmosphereDialog {
    id: dialog
    property string current
    property string chosen: ""
    signal answered(string channel)

    readonly property var options: [
        { value: "vuru", title: "Бета-тестирование (Рекомендуется)",
          detail: "Ранний доступ к новым функциям и исправлениям" },
        { value: "stable", title: "Стабильный", detail: "Только проверенные стабильные релизы" }
    ]

    initialFocus: {
        for (let i = 0; i < optionList.count; ++i) {
            const option = optionList.itemAt(i)
            if (option && option.modelData.value === dialog.current) return option
        }
        return dialog.contentItem
    }

    onAboutToShow: chosen = ""
    onClosed: answered(chosen)

    title: qsTr("Канал обновлений")

    Column {
        spacing: 4
        // A simple dialog: the options are its only answers, and it ends with its last one.
        bottomPadding: 8
        Repeater {
            id: optionList
            model: dialog.options
            delegate: AbstractButton {
                id: option
                required property var modelData
                objectName: "update-channel-option-" + modelData.value
                width: dialog.textWidth
                implicitHeight: optionTexts.implicitHeight + 16
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.title
                Accessible.checked: dialog.current === modelData.value
                onClicked: {
                    dialog.chosen = modelData.value
                    dialog.close()
                }
                background: Rectangle {
                    radius: 10
                    color: option.hovered ? Qt.rgba(Theme.primary.r, Theme.primary.g,
                                                    Theme.primary.b, 0.06) : "transparent"
                }
                AtmosphereFocusRing { control: option; controlRadius: 10 }
                contentItem: Row {
                    spacing: 12
                    Rectangle {
                        objectName: "update-channel-mark-" + modelData.value
                        readonly property bool marked: dialog.current === modelData.value
                        width: 18
                        height: 18
                        radius: 9
                        anchors.verticalCenter: parent.verticalCenter
                        color: marked ? Theme.primary : "transparent"
                        border.width: 2
                        border.color: marked ? Theme.primary : Theme.outlineVariant
                    }
                    Column {
                        id: optionTexts
                        width: parent.width - 30
                        Text {
                            text: modelData.title
                            textFormat: Text.PlainText
                            font: Theme.font("listTileTitle", 700)
                            color: Theme.dialogTitle
                        }
                        Text {
                            width: parent.width
                            text: modelData.detail
                            textFormat: Text.PlainText
                            font: Theme.font("listTileSubtitle")
                            color: Theme.dialogContent
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }
        }
    }
}
