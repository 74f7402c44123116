// The advanced layout's notes on running steadily on Android: four settings pages of the system
// the user may want to change, and the strict mode switch.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

Column {
    id: card
    required property MobileHomeModel model
    required property HomeStyle homeStyle

    objectName: "android-stability-card"
    spacing: 12

    component StabilityItem: Column {
        id: item
        property string title
        property string detail
        property string buttonText
        property string buttonKey
        property string method
        property bool divider: true
        width: card.width
        spacing: 6
        AtmosphereText { width: parent.width; text: item.title; role: "listTileTitle"; color: card.homeStyle.titleText; wrapMode: Text.WordWrap }
        AtmosphereText { width: parent.width; text: item.detail; role: "listTileSubtitle"; color: card.homeStyle.muted; wrapMode: Text.WordWrap }
        AtmosphereButton {
            objectName: item.buttonKey
            visible: item.buttonText !== ""
            variant: "tonal"
            text: item.buttonText
            onClicked: card.model.openSystemSettings(item.method)
        }
        Rectangle { visible: item.divider; width: parent.width; height: 1; color: card.homeStyle.outline; opacity: 0.5 }
    }

    AtmosphereText {
        text: "Стабильность работы на Android"
        role: "titleMedium"
        color: card.homeStyle.titleText
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    StabilityItem {
        title: "Фоновый режим (Doze)"
        detail: "Отключите оптимизацию батареи для Vantora, чтобы Android не обрывал связь при выключенном экране."
        buttonText: "Настроить батарею"; buttonKey: "android-battery-settings-button"; method: "openBatterySettings"
    }
    StabilityItem {
        title: "Постоянная защита (Always-On)"
        detail: "Включите в настройках Android для автозапуска защиты при включении телефона и предотвращения утечек данных."
        buttonText: "Системные настройки"; buttonKey: "android-vpn-settings-button"; method: "openVpnSettings"
    }
    StabilityItem {
        title: "Уведомления в шторке (Android 13+)"
        detail: "Позволяют видеть текущий статус защиты и быстро отключать защиту из шторки уведомлений."
        buttonText: "Уведомления"; buttonKey: "android-notification-settings-button"; method: "openNotificationSettings"
    }
    StabilityItem {
        title: "Частный DNS (Private DNS): рекомендуется «Откл.»"
        detail: "Если у оператора связи сбоит DoT, переведите «Частный DNS» в режим «Отключено», чтобы все DNS-запросы шли надёжно через Vantora."
        buttonText: "Настройки сети / DNS"; buttonKey: "android-private-dns-settings-button"; method: "openPrivateDnsSettings"
    }
    Row {
        width: card.width
        Column {
            width: parent.width - strict.width
            spacing: 6
            AtmosphereText { width: parent.width; text: "Строгий режим защиты"; role: "listTileTitle"; color: card.homeStyle.titleText; wrapMode: Text.WordWrap }
            AtmosphereText {
                width: parent.width
                text: "Блокировать трафик при сбое связи вместо прямого доступа (по умолчанию выключен)."
                role: "listTileSubtitle"
                color: card.homeStyle.muted
                wrapMode: Text.WordWrap
            }
        }
        Switch {
            id: strict
            objectName: "android-strict-mode-switch"
            anchors.verticalCenter: parent.verticalCenter
            checked: card.model.strictMode
            Accessible.name: "Строгий режим защиты"
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => card.model.strictMode)
                card.model.setStrictMode(wanted)
            }
        }
    }
}
