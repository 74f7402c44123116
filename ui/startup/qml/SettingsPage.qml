// The settings page the advanced home's connection options push over the window: the settings
// screen as a page of its own (its bar with the way back), over the launcher's own controller.
import QtQuick
import Vantora.Ui
import Vantora.Settings

SettingsView {
    // The page's way back: the window closes the page.
    signal back()
    controller: vantoraSettingsPage.controller
    onBackRequested: back()
}
