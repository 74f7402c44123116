// The desktop home as the shell's connection page: the home view over the start-up's
// controller, in the application's theme, and the messenger login it opens.
import QtQuick
import Vantora.Ui
import Vantora.Home
import Vantora.Support

HomeView {
    id: home
    controller: vantoraHomeController
    updateBanner: vantoraUpdateBanner
    onOpenSettings: ShellMetrics.openSettings(home)
    homeStyle: HomeStyle {
        dark: Theme.dark
        reducedMotion: Theme.reducedMotion
    }

    TelegramLoginSheet { launcher: vantoraTelegramLogin }
    Connections {
        target: home.controller
        function onTelegramLoginRequested() { vantoraTelegramLogin.open() }
    }
}
