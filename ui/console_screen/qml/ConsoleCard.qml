// One card of the diagnostics console: a titled settings card whose lines follow under the title.
import QtQuick
import Vantora.Ui
import Vantora.Settings

SettingsCard {
    id: card
    property string title
    width: parent ? parent.width : implicitWidth

    AtmosphereText {
        visible: card.title.length > 0
        width: parent.width
        text: card.title
        role: "listTileTitle"
        color: Theme.onSurface
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.Heading
    }
}
