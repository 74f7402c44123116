// A wrapped line of text of the diagnostics console; hidden while it is empty.
import QtQuick
import Vantora.Ui

AtmosphereText {
    property bool muted: false
    width: parent ? parent.width : implicitWidth
    visible: text.length > 0
    role: "bodyMedium"
    color: muted ? Theme.onSurfaceVariant : Theme.onSurface
    wrapMode: Text.WordWrap
}
