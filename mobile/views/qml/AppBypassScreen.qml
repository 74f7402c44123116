// The app bypass screen: the search field, the notice, and one check box card per listed
// application (installed, recommended by the server, typed in by hand); switching a server
// recommendation off asks first; the plus button adds a package by name.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Mobile

AtmospherePageSurface {
    id: screen
    required property AppBypassModel model

    objectName: "app-bypass-screen"
    Component.onCompleted: model.load()

    Column {
        id: top
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12

        Row {
            width: parent.width
            AtmosphereText {
                width: parent.width - addButton.width
                anchors.verticalCenter: parent.verticalCenter
                text: "Исключения приложений"
                role: "appBarTitle"
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            AtmosphereButton {
                id: addButton
                objectName: "add-manual-app-button"
                variant: "text"
                text: "+"
                Accessible.name: "Добавить вручную"
                onClicked: manual.open()
            }
        }
        AtmosphereTextField {
            id: search
            objectName: "app-search-field"
            width: parent.width
            placeholderText: "Найти приложение"
            rightPadding: clearSearch.visible ? clearSearch.width + 12 : 12
            Accessible.name: "Найти приложение"
            onTextChanged: screen.model.query = text
            AtmosphereButton {
                id: clearSearch
                objectName: "app-search-clear-button"
                visible: screen.model.query.trim() !== ""
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                variant: "text"
                text: "✕"
                Accessible.name: "Очистить поиск"
                ToolTip.text: "Очистить поиск"
                ToolTip.visible: hovered
                onClicked: search.text = ""
            }
        }
        AtmosphereNotice {
            width: parent.width
            message: "Отмеченные приложения работают напрямую через вашего провайдера, без защиты Vantora."
        }
    }

    AtmosphereSpinner {
        visible: screen.model.loading
        anchors.centerIn: parent
        width: 32; height: 32
    }

    ListView {
        id: list
        objectName: "app-bypass-list"
        visible: !screen.model.loading && count > 0
        anchors.top: top.bottom
        anchors.topMargin: 12
        anchors.bottom: parent.bottom
        x: 16
        width: parent.width - 32
        clip: true
        spacing: 8
        model: screen.model.entries
        delegate: Rectangle {
            id: item
            required property var modelData
            objectName: "app-item-" + modelData.packageName
            width: list.width
            height: texts.implicitHeight + 24
            radius: 14
            color: Theme.surfaceContainerLow
            CheckBox {
                id: box
                objectName: "app-check-" + item.modelData.packageName
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                checked: item.modelData.selected
                Accessible.name: item.modelData.label
                onClicked: {
                    // The stored list decides what the box shows.
                    checked = Qt.binding(() => item.modelData.selected)
                    if (screen.model.toggle(item.modelData.packageName)) {
                        confirm.packageName = item.modelData.packageName
                        confirm.open()
                    }
                }
            }
            Column {
                id: texts
                x: 16
                y: 12
                width: parent.width - box.width - 32
                spacing: 2
                AtmosphereText { width: parent.width; text: item.modelData.label; role: "listTileTitle"; color: Theme.text; elide: Text.ElideRight }
                AtmosphereText {
                    visible: item.modelData.packageName !== item.modelData.label
                    width: parent.width
                    text: item.modelData.packageName
                    role: "listTileSubtitle"
                    color: Theme.onSurfaceVariant
                    elide: Text.ElideRight
                }
                AtmosphereText {
                    visible: item.modelData.recommended
                    text: "Рекомендовано сервером"
                    role: "listTileSubtitle"
                    color: Theme.primary
                }
            }
        }
    }

    AtmosphereEmptyState {
        visible: !screen.model.loading && list.count === 0
        anchors.top: top.bottom
        width: parent.width
        title: "Приложения не найдены"
        message: screen.model.query.trim() !== "" ? "Попробуйте другое название или очистите поиск."
                                                  : "Добавьте приложение вручную кнопкой «+» вверху."
        icon: "info"
    }

    AtmosphereDialog {
        id: confirm
        property string packageName
        objectName: "app-bypass-confirm-dialog"
        title: "Отключить серверное исключение?"
        AtmosphereText {
            width: confirm.textWidth
            text: "Это приложение добавлено сервером Vantora для прямого доступа банков и госсервисов. При отключении банк может ограничить доступ или заблокировать операцию."
            wrapMode: Text.WordWrap
            role: "dialogContent"
            color: Theme.dialogContent
        }
        actions: [
            AtmosphereButton { variant: "text"; text: "Отмена"; onClicked: confirm.close() },
            AtmosphereButton {
                objectName: "confirm-disable-server-app-button"
                filled: true
                text: "Отключить"
                onClicked: { screen.model.confirmDisable(confirm.packageName); confirm.close() }
            }
        ]
    }

    AtmosphereDialog {
        id: manual
        objectName: "app-bypass-manual-dialog"
        title: "Добавить приложение"
        onAboutToShow: { packageField.text = ""; packageField.forceActiveFocus() }
        Column {
            width: manual.textWidth
            spacing: 12
            AtmosphereText {
                width: parent.width
                text: "Введите имя пакета приложения (например: com.example.app):"
                wrapMode: Text.WordWrap
                role: "dialogContent"
                color: Theme.dialogContent
            }
            AtmosphereTextField {
                id: packageField
                objectName: "manual-package-input"
                width: parent.width
                placeholderText: "com.example.app"
            }
        }
        actions: [
            AtmosphereButton { variant: "text"; text: "Отмена"; onClicked: manual.close() },
            AtmosphereButton {
                objectName: "confirm-manual-package-button"
                filled: true
                text: "Добавить"
                onClicked: if (screen.model.addManual(packageField.text)) manual.close()
            }
        ]
    }
}
