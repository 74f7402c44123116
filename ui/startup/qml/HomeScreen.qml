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

    // The login's sheet is made the first time a login opens (most starts open none) and kept;
    // it shows while the launcher holds a flow, so it opens and starts the flow as it is made.
    Loader {
        readonly property bool shown: vantoraTelegramLogin.flow !== null
        active: false
        onShownChanged: if (shown) active = true
        Component.onCompleted: if (shown) active = true
        sourceComponent: TelegramLoginSheet { launcher: vantoraTelegramLogin }
    }
    Connections {
        target: home.controller
        function onTelegramLoginRequested() { vantoraTelegramLogin.open() }
    }
}
