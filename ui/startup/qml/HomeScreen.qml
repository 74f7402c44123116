// The desktop home as the shell's connection page: the home view over the start-up's
// controller, in the application's theme, the messenger login it opens and the settings page its
// connection options push.
import QtQuick
import Vantora.Ui
import Vantora.Home

HomeView {
    id: home
    controller: vantoraHomeController
    updateBanner: vantoraUpdateBanner
    onOpenSettings: if (vantoraSettingsPage) vantoraSettingsPage.open()
    homeStyle: HomeStyle {
        dark: Theme.dark
        darkness: Theme.darkness
        reducedMotion: Theme.reducedMotion
    }

    // The login's sheet is made the first time a login opens (most starts open none) and kept;
    // it shows while the launcher holds a flow, so it opens and starts the flow as it is made.
    // It is named by its file, not written inline, so that a start that opens no login does not
    // load its types (and the text fields and controls they use) either.
    Loader {
        readonly property bool shown: vantoraTelegramLogin.flow !== null
        function make() {
            if (item === null)
                setSource("qrc:/Vantora/Support/TelegramLoginSheet.qml", { launcher: vantoraTelegramLogin })
        }
        onShownChanged: if (shown) make()
        Component.onCompleted: if (shown) make()
        // A sheet that cannot be made ends the login and says so on the card.
        onStatusChanged: if (status === Loader.Error)
            vantoraTelegramLogin.sheetFailed("окно входа не загрузилось")
    }
    Connections {
        target: home.controller
        function onTelegramLoginRequested() { vantoraTelegramLogin.open() }
    }
}
