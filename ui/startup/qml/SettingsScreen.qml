// The settings screen as the shell's settings destination, over the start-up's controller; its
// report entry brings the support destination forward with the feedback screen.
import QtQuick
import Vantora.Ui
import Vantora.Settings

SettingsView {
    id: settings
    controller: vantoraSettingsController

    Connections {
        target: vantoraSupportPage
        function onFeedbackRequested() { ShellMetrics.openSupport(settings) }
    }
}
