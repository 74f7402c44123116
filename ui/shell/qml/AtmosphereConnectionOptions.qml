// The connection options block of the home screen: the transport and the behaviour when the
// connection drops, each opening the settings, and the shortcut to all settings.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

AtmosphereSection {
    id: options
    property string transportProtocol: "auto"
    property bool strict: false
    signal openSettings()

    readonly property color strong: Theme.tone(Theme.dark, "#E1E8EE", "#0F1923")

    title: "Параметры"
    icon: "sliders"

    function transportText(value) {
        if (value === "hysteria2") return "Основной"
        if (value === "xhttp") return "Резервный"
        return "Автоматически"
    }

    AtmosphereOptionRow {
        objectName: "connection-options-transport"
        iconName: "route"
        caption: "Транспорт"
        value: options.transportText(options.transportProtocol)
        muted: options.muted
        strong: options.strong
        onClicked: options.openSettings()
    }
    Rectangle {
        width: parent.width
        height: 12
        color: "transparent"
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 1
            color: Theme.tone(Theme.dark, Theme.divider, "#E2EAF1")
        }
    }
    AtmosphereOptionRow {
        objectName: "connection-options-drop"
        iconName: "shield"
        caption: "При обрыве связи"
        value: options.strict ? "Строгая защита" : "Восстановление подключения"
        muted: options.muted
        strong: options.strong
        onClicked: options.openSettings()
    }
    Item { width: 1; height: 12 }
    AtmosphereButton {
        id: shortcut
        objectName: "advanced-settings-shortcut"
        variant: "text"
        width: parent.width
        text: "Все настройки"
        onClicked: options.openSettings()
        contentItem: Item {
            implicitWidth: shortcutRow.implicitWidth
            implicitHeight: shortcutRow.implicitHeight
            Row {
                id: shortcutRow
                spacing: 8
                anchors.centerIn: parent
                AtmosphereIcon {
                    width: 18; height: 18
                    anchors.verticalCenter: parent.verticalCenter
                    name: "gear"
                    color: shortcut.contentColor
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: shortcut.text
                    textFormat: Text.PlainText
                    font: Theme.font(shortcut.textRole)
                    color: shortcut.contentColor
                }
            }
        }
    }
}
