// The Nimbar profile dialog: six fields checked only when "Сохранить профиль" is pressed, each
// error under its field; a refused form stays open. It closes with the compact profile document
// (`finished(document)`) or, cancelled or dismissed, with the empty text. Each opening starts
// from the initial texts; the key is held only by its masked field while the dialog is open.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Console

AtmosphereDialog {
    id: dialog
    title: "Добавить Nimbar"
    maxWidth: 460
    signal finished(string document)
    property bool answered: false

    readonly property var labels: ["Название", "Сервер (IPv4 или домен)", "Порт",
                                   "Ключ сервера (Base64)", "Контекст сессии",
                                   "HTTPS-адрес проверки"]
    readonly property var keys: ["name", "server", "port", "key", "session-context", "health-url"]

    NimbarProfileForm { id: form }

    // Opens with the initial texts and no errors.
    function openFresh() {
        form.reset()
        for (let i = 0; i < fields.count; ++i) fields.itemAt(i).field.text = form.initialTexts[i]
        answered = false
        open()
    }
    function texts() {
        const all = []
        for (let i = 0; i < fields.count; ++i) all.push(fields.itemAt(i).field.text)
        return all
    }
    function answer(document) {
        if (answered) return
        answered = true
        close()
        finished(document)
    }
    // Escape or a press outside: no result.
    onClosed: {
        if (!answered) {
            answered = true
            finished("")
        }
        // The key leaves the form with the dialog.
        for (let i = 0; i < fields.count; ++i) fields.itemAt(i).field.text = ""
    }

    ScrollView {
        width: dialog.textWidth
        height: Math.min(form_column.implicitHeight, 420)
        contentWidth: availableWidth
        Column {
            id: form_column
            width: dialog.textWidth
            spacing: 12
            AtmosphereText {
                width: parent.width
                text: "Отдельный локальный SOCKS-прокси. Защищённое подключение и обход ограничений этим профилем не включаются."
                role: "bodyMedium"
                color: Theme.onSurfaceVariant
                wrapMode: Text.WordWrap
            }
            Repeater {
                id: fields
                model: 6
                Column {
                    required property int index
                    readonly property alias field: input
                    width: form_column.width
                    spacing: 4
                    AtmosphereText {
                        text: dialog.labels[index]
                        role: "notice"
                        color: Theme.onSurfaceVariant
                        Accessible.ignored: true
                    }
                    AtmosphereTextField {
                        id: input
                        objectName: "nimbar-" + dialog.keys[index] + "-field"
                        width: parent.width
                        echoMode: index === 3 ? TextInput.Password : TextInput.Normal
                        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        Accessible.name: dialog.labels[index]
                    }
                    AtmosphereText {
                        objectName: "nimbar-" + dialog.keys[index] + "-error"
                        width: parent.width
                        visible: text.length > 0
                        text: form.errors[index] ?? ""
                        role: "notice"
                        color: Theme.error
                        wrapMode: Text.WordWrap
                    }
                }
            }
        }
    }

    actions: [
        AtmosphereButton {
            objectName: "nimbar-cancel-button"
            variant: "text"
            text: "Отмена"
            onClicked: dialog.answer("")
        },
        AtmosphereButton {
            objectName: "nimbar-save-button"
            filled: true
            text: "Сохранить профиль"
            onClicked: {
                const document = form.submit(dialog.texts())
                if (document.length > 0) dialog.answer(document)
            }
        }
    ]
}
