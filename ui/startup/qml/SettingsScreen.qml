// The settings screen as the shell's settings destination, over the start-up's controller.
import QtQuick
import Vantora.Ui
import Vantora.Settings

SettingsView {
    controller: vantoraSettingsController
}
