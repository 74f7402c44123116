// The Android home's status block: the status heading in the tone of the state, and the network
// settings button while the system's lockdown holds the traffic. Read by accessibility services
// as a live region.
import QtQuick
import Vantora.Home
import Vantora.Ui
import Vantora.Mobile

Column {
    id: card
    required property MobileHomeModel model
    required property HomeStyle homeStyle
    signal openNetworkSettings()

    readonly property color toneColour: {
        switch (model.statusTone) {
        case "green": return homeStyle.success
        case "blue": return "#3b82f6"
        case "amber": return homeStyle.tileWarningText
        case "tertiary": return "#8b5cf6"
        case "red":
        case "error": return homeStyle.error
        default: return homeStyle.muted
        }
    }

    objectName: "mobile-status-card"
    spacing: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: model.statusTitle + ". " + model.statusSubtitle
    Accessible.description: "live"

    ReredavStatusHeading {
        objectName: "mobile-status-title"
        width: card.width
        homeStyle: card.homeStyle
        panel: "narrow"
        titleKey: "mobile-status-title-text"
        subtitleKey: "mobile-status-subtitle"
        title: card.model.statusTitle
        subtitle: card.model.statusSubtitle
        alert: card.model.statusTone !== "neutral"
        toneColour: card.toneColour
    }

    AtmosphereText {
        objectName: "mobile-connection-timer"
        visible: card.model.elapsedShown
        text: card.model.elapsedText
        role: "cardStatusLine"
        color: card.homeStyle.muted
    }

    AtmosphereButton {
        objectName: "mobile-open-lockdown-settings-btn"
        visible: card.model.networkSettingsButton
        variant: "text"
        text: "Настройки сети"
        onClicked: card.openNetworkSettings()
    }
}
