// A wrapped line of text of the diagnostics console; hidden while it is empty. A screen reader
// reads it as the static text it is (a plain text item is not offered to one).
import QtQuick
import Vantora.Ui

AtmosphereText {
    property bool muted: false
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    width: parent ? parent.width : implicitWidth
    visible: text.length > 0
    role: "bodyMedium"
    color: muted ? Theme.onSurfaceVariant : Theme.onSurface
    wrapMode: Text.WordWrap
}
