// The domain bypass screen: the notice, the stored sites (each with its delete button) or the
// empty state, and the add button under the list; the add dialog keeps its error under the
// field until the entry is accepted.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

AtmospherePageSurface {
    id: screen
    required property DomainBypassModel model

    objectName: "domain-bypass-screen"

    HomeStyle {
        id: style
        dark: Theme.dark
    }

    Column {
        id: top
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        AtmosphereText {
            text: "Исключения сайтов"
            role: "appBarTitle"
            color: Theme.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        AtmosphereNotice {
            width: parent.width
            icon: "route"
            message: "Сайты из списка открываются напрямую, без защиты Vantora. Российские сервисы и домены .ru уже включены автоматически."
        }
    }

    ListView {
        id: list
        visible: count > 0
        anchors.top: top.bottom
        anchors.topMargin: 12
        anchors.bottom: addButton.top
        anchors.bottomMargin: 12
        x: 16
        width: parent.width - 32
        clip: true
        spacing: 8
        model: screen.model.domains
        delegate: Rectangle {
            id: item
            required property string modelData
            objectName: "domain-item-" + modelData
            width: list.width
            height: 64
            radius: 14
            color: Theme.surfaceContainerLow
            AtmosphereIcon {
                id: globe
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 20; height: 20
                name: "route"
                color: Theme.primary
            }
            Column {
                x: 52
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 52 - remove.width - 8
                AtmosphereText { width: parent.width; text: item.modelData; role: "listTileTitle"; color: Theme.text; elide: Text.ElideRight }
                AtmosphereText { text: "Напрямую, без защиты Vantora"; role: "listTileSubtitle"; color: Theme.onSurfaceVariant }
            }
            AtmosphereButton {
                id: remove
                objectName: "delete-domain-" + item.modelData
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                variant: "text"
                text: "✕"
                Accessible.name: "Удалить " + item.modelData
                onClicked: screen.model.remove(item.modelData)
            }
        }
    }

    AtmosphereEmptyState {
        visible: list.count === 0
        anchors.top: top.bottom
        width: parent.width
        title: "Список исключений сайтов пуст"
        message: "Добавьте сайт, который должен открываться напрямую через вашего провайдера."
        icon: "route"
    }

    AtmosphereButton {
        id: addButton
        objectName: "add-domain-fab"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        x: 16
        width: parent.width - 32
        filled: true
        text: "+  Добавить сайт"
        Accessible.name: "Добавить сайт"
        onClicked: dialog.open()
    }

    AtmosphereDialog {
        id: dialog
        property string error: ""
        objectName: "domain-add-dialog"
        title: "Добавить сайт в исключения"
        onAboutToShow: { field.text = ""; error = ""; field.forceActiveFocus() }
        function submit() {
            error = screen.model.add(field.text)
            if (error === "") close()
        }
        Column {
            width: dialog.textWidth
            spacing: 12
            AtmosphereText {
                width: parent.width
                text: screen.model.prompt
                wrapMode: Text.WordWrap
                role: "dialogContent"
                color: Theme.dialogContent
            }
            AtmosphereTextField {
                id: field
                objectName: "domain-input-field"
                width: parent.width
                placeholderText: "example.com"
                onAccepted: dialog.submit()
            }
            AtmosphereText {
                objectName: "domain-input-error"
                visible: dialog.error !== ""
                width: parent.width
                text: dialog.error
                wrapMode: Text.WordWrap
                role: "listTileSubtitle"
                color: style.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
        actions: [
            AtmosphereButton { variant: "text"; text: "Отмена"; onClicked: dialog.close() },
            AtmosphereButton {
                objectName: "confirm-add-domain-button"
                filled: true
                text: "Добавить"
                onClicked: dialog.submit()
            }
        ]
    }
}
