// The connection destination until the home screen's view is given: the panel's place at the
// bottom left with the disabled connect button.
import QtQuick
import Vantora.Ui

AtmosphereLayout {
    id: panel
    objectName: "home-placeholder"
    readonly property var metrics: ShellMetrics.panelMetrics(width, height)
    isWide: metrics.wide

    Column {
        x: panel.metrics.horizontal
        width: Math.min(520, panel.width - 2 * panel.metrics.horizontal)
        anchors.bottom: parent.bottom
        anchors.bottomMargin: panel.metrics.bottom
        spacing: 12

        AtmosphereText {
            objectName: "home-placeholder-title"
            width: parent.width
            text: "Vantora"
            role: "promptTitle"
            font: ShellMetrics.fitLongestWord(text, Theme.font(panel.metrics.wide ? "promptTitleWide" : "promptTitle"), width)
            color: Theme.text
        }
        AtmosphereText {
            objectName: "home-placeholder-text"
            width: parent.width
            wrapMode: Text.WordWrap
            text: "Здесь появятся подключение и подписка"
            role: "placeholderBody"
            color: Theme.onSurfaceVariant
        }
        AtmosphereButton {
            objectName: "home-placeholder-action"
            filled: true
            enabled: false
            text: "Подключить"
            width: panel.metrics.wide ? Math.max(240, implicitWidth) : parent.width
        }
    }
}
