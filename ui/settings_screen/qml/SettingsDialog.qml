// The frame the settings screen's dialogs share: modal, centred in its parent, at most 440 px
// wide, on a rounded card of the theme's dialog colour.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Popup {
    modal: true
    focus: true
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    width: Math.min(440, parent ? parent.width - 32 : 440)
    padding: 24

    background: Rectangle {
        radius: 20
        color: Theme.dark ? "#232A3A" : "#FFFFFF"
        border.width: 1
        border.color: Theme.outlineVariant
    }
}
