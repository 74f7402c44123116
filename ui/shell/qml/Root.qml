// The root view: the animated background at its zoom, the desktop zoom and the application shell, whose
// connection page is the home screen's view (App.homeSource) or a placeholder, and whose
// subscription page is the one the home view offers; the open named routes' pages cover them.
import QtQuick
import Vantora.Ui

Item {
    id: root
    objectName: "app-root"
    implicitWidth: 1280
    implicitHeight: 720

    // The desktop client: wide header, desktop artwork and zoom.
    property bool isDesktop: true
    readonly property real zoom: isDesktop ? ShellMetrics.scaleFor(width, height) : 1
    // The home screen's view inside its loader, or the placeholder.
    readonly property Item home: shell.connectionItem && shell.connectionItem.item !== undefined
                                 ? shell.connectionItem.item : shell.connectionItem

    // The background below follows the connection the home view reports. It is zoomed without
    // moving the edge it zooms from (the desktop's left edge, centred; the phone's top edge, the
    // pictures anchored at the top), which brings the artwork's focal point towards the panel's
    // side, and clipped to the window.
    AtmosphereBackgroundScope {
        objectName: "atmosphere-background-scope"
        anchors.fill: parent
        clip: background.scale !== 1
        connected: !!root.home && root.home.connected === true
        connecting: !!root.home && root.home.connecting === true
        isDesktop: root.isDesktop

        AtmosphereTransitionBackground {
            id: background
            objectName: "atmosphere-background"
            anchors.fill: parent
            dark: Theme.dark
            reducedMotion: Theme.reducedMotion
            alignmentY: root.isDesktop ? 0 : -1
            scale: ShellMetrics.backgroundZoom(root.isDesktop, root.width, root.height)
            transformOrigin: root.isDesktop ? Item.Left : Item.Top
        }
    }

    Item {
        id: canvas
        objectName: "atmosphere-canvas"
        anchors.fill: parent
        clip: root.zoom !== 1

        ApplicationShell {
            id: shell
            width: root.width / root.zoom
            height: root.height / root.zoom
            scale: root.zoom
            transformOrigin: Item.TopLeft
            isDesktop: root.isDesktop
            settingsDestinationKey: "vuru-settings-button"
            onToggleTheme: App.themeToggleEnabled ? () => Theme.toggle() : null
            focus: true

            connectionPage: App.homeSource.toString().length > 0 ? homeView : placeholder
            // The home view's own page when it offers one (`subscriptionPage`), else an empty
            // state, in the destination's titled section.
            subscriptionPage: Component {
                ApplicationSection {
                    title: "Подписка"
                    Loader {
                        objectName: "subscription-page"
                        width: parent.width
                        sourceComponent: root.home && root.home.subscriptionPage
                                         ? root.home.subscriptionPage : subscriptionPlaceholder
                    }
                }
            }
            // The start-up's support view when it offers one, else an empty state.
            supportPage: Component {
                ApplicationSection {
                    title: "Поддержка"
                    Loader {
                        objectName: "support-view"
                        width: parent.width
                        sourceComponent: App.supportSource.toString().length > 0 ? supportView
                                                                                 : supportPlaceholder
                    }
                }
            }
            settingsPage: App.settingsSource.toString().length > 0 ? settingsView
                                                                   : settingsPlaceholder
        }
    }

    // The named routes' pages over the shell (the settings and feedback pages, the diagnostics
    // console), each with its way back; the shell under a page in place is hidden.
    AtmospherePageStack {
        objectName: "route-pages"
        anchors.fill: parent
        z: 1
        covered: canvas
    }

    Component { id: placeholder; HomePlaceholder {} }
    Component { id: supportView; Loader { source: App.supportSource } }
    Component {
        id: supportPlaceholder
        AtmosphereEmptyState {
            title: "Поддержка"
            message: "Связь с поддержкой появится здесь"
            icon: "support"
        }
    }
    Component {
        id: subscriptionPlaceholder
        AtmosphereEmptyState {
            objectName: "subscription-placeholder"
            title: "Подписка"
            message: "Сведения о подписке появятся здесь"
            icon: "key"
        }
    }
    Component { id: homeView; Loader { objectName: "home-view"; source: App.homeSource } }
    Component {
        id: settingsView
        Loader { objectName: "settings-view"; source: App.settingsSource }
    }
    Component {
        id: settingsPlaceholder
        AtmosphereEmptyState {
            objectName: "settings-placeholder"
            title: "Настройки"
            message: "Настройки появятся здесь"
            icon: "gear"
        }
    }
}
