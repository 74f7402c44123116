// Editing the user's own sites that bypass the tunnel: a copy of the stored list is edited and
// answered by "Готово"; any other way of closing answers nothing.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AtmosphereDialog {
    id: dialog
    required property var controller
    property var domains: []
    // "Готово" was pressed.
    property bool finished: false
    signal answered(var domains)

    function openWith(initial) {
        domains = initial.slice()
        input.text = ""
        finished = false
        open()
    }
    function addDomain() {
        const next = dialog.controller.addCustomDomain(domains, input.text)
        if (next.length !== domains.length) {
            domains = next
            input.text = ""
        }
    }

    // Typing is what the dialog is for; Enter there adds to the copy, and stores nothing.
    initialFocus: input

    onClosed: if (finished) answered(domains)

    title: qsTr("Свои сайты и домены")

    Column {
        width: dialog.textWidth
        spacing: 12
        Text {
            width: dialog.textWidth
            text: qsTr("Укажите сайты или IP-адреса, которые должны открываться напрямую мимо туннеля (например, *.example.com или 203.0.113.10):")
            font: Theme.font("notice")
            color: Theme.dialogContent
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Row {
            width: dialog.textWidth
            spacing: 8
            AtmosphereTextField {
                id: input
                objectName: "custom-domain-input"
                width: parent.width - addButton.width - 8
                placeholderText: qsTr("example.com или *.example.org")
                onAccepted: dialog.addDomain()
            }
            AtmosphereButton {
                id: addButton
                objectName: "add-custom-domain-button"
                text: qsTr("Добавить")
                onClicked: dialog.addDomain()
            }
        }
        Item {
            width: dialog.textWidth
            height: Math.min(200, Math.max(40, list.contentHeight))
            Text {
                anchors.centerIn: parent
                visible: dialog.domains.length === 0
                text: qsTr("Список пуст (действуют встроенные правила)")
                font: Theme.font("notice")
                color: "grey"
            }
            ListView {
                id: list
                objectName: "custom-domains-list"
                anchors.fill: parent
                clip: true
                model: dialog.domains
                delegate: Item {
                    required property string modelData
                    required property int index
                    width: list.width
                    height: 36
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData
                        textFormat: Text.PlainText
                        font: Theme.font("bodyMedium")
                        color: Theme.onSurface
                    }
                    AbstractButton {
                        id: remove
                        objectName: "remove-custom-domain-" + index
                        anchors.right: parent.right
                        // Room for its focus ring inside the list, which clips what it scrolls.
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        width: 28
                        height: 28
                        Accessible.name: qsTr("Удалить")
                        onClicked: {
                            const next = dialog.domains.slice()
                            next.splice(index, 1)
                            dialog.domains = next
                        }
                        AtmosphereFocusRing { control: remove; controlRadius: 14 }
                        contentItem: Text {
                            text: "×"
                            font: Theme.font("titleMedium")
                            color: Theme.onSurfaceVariant
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
            }
        }
    }

    actions: [
        AtmosphereButton {
            objectName: "custom-domains-done-button"
            filled: true
            text: qsTr("Готово")
            onClicked: {
                dialog.finished = true
                dialog.close()
            }
        }
    ]
}
