// The choice sheet of the Android update when the application may not install packages: allow
// and update, download in the browser, or receive the file from the service's messenger bot.
// A tile closes the sheet first and then starts its route; "Позже" and the close button only
// close it.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Vantora.Ui
import Vantora.Mobile

Popup {
    id: sheet
    required property AndroidUpdateBannerModel model
    readonly property real screenWidth: T.Overlay.overlay ? T.Overlay.overlay.width : 0
    readonly property real screenHeight: T.Overlay.overlay ? T.Overlay.overlay.height : 0

    objectName: "android_update_choice_sheet"
    parent: T.Overlay.overlay
    modal: true
    padding: 20
    width: Math.min(520, screenWidth)
    height: Math.min(implicitHeight, screenHeight)
    x: (screenWidth - width) / 2
    y: screenHeight - height
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.58) }
    background: AtmosphereCardSurface {
        anchors.fill: parent
        anchors.bottomMargin: -20
        radius: 20
        color: Theme.surface
        outlineWidth: 1
        outlineColor: Theme.dialogOutline
    }

    component Tile: AbstractButton {
        id: tile
        property string iconName
        property color tint
        property string title
        property string subtitle
        width: parent.width
        padding: 14
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        Accessible.role: Accessible.Button
        Accessible.name: title
        background: Rectangle {
            radius: 12
            color: tile.down ? Qt.rgba(tile.tint.r, tile.tint.g, tile.tint.b, 0.10) : "transparent"
            border.width: 1
            border.color: Theme.outlineVariant
        }
        contentItem: Row {
            spacing: 14
            AtmosphereIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                name: tile.iconName
                color: tile.tint
            }
            Column {
                width: tile.availableWidth - 38
                AtmosphereText { width: parent.width; text: tile.title; role: "listTileTitle"; color: Theme.text }
                AtmosphereText {
                    width: parent.width
                    text: tile.subtitle
                    role: "listTileSubtitle"
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.WordWrap
                }
            }
        }
    }

    contentItem: Column {
        spacing: 12
        Row {
            width: parent.width
            spacing: 10
            AtmosphereIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                name: "update"
                color: Theme.primary
            }
            AtmosphereText {
                objectName: "android_update_sheet_title"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 34 - closeButton.width - 10
                text: sheet.model.sheetTitle
                role: "titleMedium"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: Theme.text
                wrapMode: Text.WordWrap
            }
            AtmosphereButton {
                id: closeButton
                objectName: "android_update_sheet_close"
                variant: "text"
                iconName: "close"
                text: ""
                ToolTip.visible: hovered
                ToolTip.text: "Закрыть"
                Accessible.name: "Закрыть"
                onClicked: sheet.close()
            }
        }
        AtmosphereText {
            width: parent.width
            text: "Для прямой установки требуется разрешение. Выберите удобный способ:"
            role: "bodyMedium"
            color: Theme.onSurfaceVariant
            wrapMode: Text.WordWrap
        }
        Tile {
            objectName: "android_update_option_allow"
            iconName: "check"
            tint: Theme.primary
            title: "Разрешить и обновить"
            subtitle: "Разовое разрешение в настройках только для Vantora"
            onClicked: { sheet.close(); sheet.model.allowAndUpdate() }
        }
        Tile {
            objectName: "android_update_option_browser"
            iconName: "arrow-up-right"
            tint: Theme.dark ? "#A5B4FC" : "#4F46E5"
            title: "Скачать через браузер"
            subtitle: "У многих разрешение для браузера уже выдано"
            onClicked: { sheet.close(); sheet.model.openBrowser() }
        }
        Tile {
            objectName: "android_update_option_telegram"
            iconName: "send"
            tint: Theme.dark ? "#7DD3FC" : "#0284C7"
            title: "Получить в Telegram"
            subtitle: "Бот отправит свежий файл в чат"
            onClicked: { sheet.close(); sheet.model.openTelegram() }
        }
        Rectangle {
            width: parent.width
            implicitHeight: laterNote.implicitHeight + 20
            radius: 10
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
            Row {
                x: 12
                y: 10
                width: parent.width - 24
                spacing: 10
                AtmosphereIcon { width: 18; height: 18; name: "info"; color: Theme.primary }
                AtmosphereText {
                    id: laterNote
                    width: parent.width - 28
                    text: "Обновиться можно позже — текущая версия продолжает работать."
                    role: "listTileSubtitle"
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.WordWrap
                }
            }
        }
        AtmosphereButton {
            objectName: "android_update_option_later"
            anchors.horizontalCenter: parent.horizontalCenter
            variant: "text"
            text: "Позже"
            onClicked: sheet.close()
        }
    }
}
