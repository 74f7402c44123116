// The top-level navigation: four destinations, one page each, with the wide header or the bottom
// bar, pages built on first selection and cross-faded, and the scrim over the background while
// a destination other than the connection is shown.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

ApplicationShellState {
    id: shell
    objectName: "application-shell"

    property Component connectionPage
    property Component subscriptionPage
    property Component supportPage
    property Component settingsPage
    // Without it there is no theme button.
    property var onToggleTheme: null
    property bool isDesktop: false
    property string settingsDestinationKey: "app-destination-3"
    // The view of page 0 once built.
    property Item connectionItem: null

    readonly property var destinations: [
        { label: "Подключение", icon: "power" },
        { label: "Подписка", icon: "key" },
        { label: "Поддержка", icon: "support" },
        { label: "Настройки", icon: "gear" }
    ]
    readonly property var canvas: ShellMetrics.canvasFor(width, height)
    readonly property bool headerWide: ShellMetrics.headerIsWide(isDesktop, canvas.width)
    readonly property int fadeMs: Theme.reducedMotion ? 0 : 240

    function destinationKey(index) {
        return index === 3 ? settingsDestinationKey : "app-destination-" + index
    }
    function pageOf(index) {
        return [connectionPage, subscriptionPage, supportPage, settingsPage][index]
    }

    Keys.onBackPressed: (event) => { event.accepted = shell.handleBack() }

    // Every focused control of the window in view, and its ring after a dialog or its own work.
    KeyboardFocusKeeper {}

    Rectangle {
        id: scrim
        objectName: "shell-scrim"
        anchors.fill: parent
        color: Theme.scrim
        opacity: shell.selectedIndex !== 0 ? 0.5 : 0
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: shell.fadeMs; easing.type: Easing.InOutCubic }
        }
    }

    Flickable {
        id: viewport
        objectName: "shell-canvas"
        anchors.fill: parent
        contentWidth: shell.canvas.width
        contentHeight: shell.canvas.height
        interactive: shell.canvas.fixed
        clip: shell.canvas.fixed
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: ScrollBar { policy: shell.canvas.fixed && viewport.contentWidth > viewport.width ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        ScrollBar.vertical: ScrollBar { policy: shell.canvas.fixed && viewport.contentHeight > viewport.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Item {
            id: column
            width: shell.canvas.width
            height: shell.canvas.height

            Loader {
                id: header
                objectName: "shell-header"
                anchors { left: parent.left; right: parent.right; top: parent.top }
                sourceComponent: shell.headerWide ? wideHeader : narrowHeader
            }

            Item {
                id: stack
                objectName: "shell-pages"
                anchors {
                    left: parent.left; right: parent.right; top: header.bottom
                    bottom: bottomBar.active ? bottomBar.top : parent.bottom
                }

                Repeater {
                    model: 4
                    // Pages 1 to 3 are drawn in glass; the connection page keeps the theme.
                    delegate: AtmosphereGlassScope {
                        id: scope
                        required property int index
                        anchors.fill: parent
                        glass: index !== 0

                        Loader {
                            id: slot
                            readonly property int index: scope.index
                            readonly property bool selected: shell.selectedIndex === index
                            objectName: "shell-page-" + index
                            anchors.fill: parent
                            active: shell.visitedPages.indexOf(index) >= 0
                            sourceComponent: shell.pageOf(index)
                            // Page 0 starts shown; a page built later fades in from 0. The
                            // selected page is there from the start of its fade, so the keyboard
                            // can go to it at once; another leaves once it has faded out.
                            opacity: index === 0 ? 1 : 0
                            visible: selected || opacity > 0
                            enabled: selected
                            Accessible.ignored: !selected
                            Behavior on opacity {
                                NumberAnimation { duration: shell.fadeMs; easing.type: Easing.InOutCubic }
                            }
                            Component.onCompleted: opacity = Qt.binding(() => slot.selected ? 1 : 0)
                            onLoaded: if (index === 0) shell.connectionItem = item
                        }

                        // A page not shown stands still: its animations are held and its
                        // timers stopped until it is selected again. (The slot's own fade lies
                        // outside the page and runs on.)
                        SubtreePause {
                            target: slot.item
                            paused: !slot.selected
                        }
                    }
                }
            }

            Loader {
                id: bottomBar
                objectName: "shell-bottom-bar"
                active: !shell.headerWide
                height: active ? 68 : 0
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                sourceComponent: bottomBarComponent
            }
        }
    }

    Component {
        id: wideHeader
        Item {
            objectName: "shell-wide-header"
            implicitHeight: 18 + Math.max(wordmarkSlot.height, destinationsRow.height * destinationsSlot.fit)
            readonly property real room: width - 48 - 28 - 24

            Item {
                id: wordmarkSlot
                x: 48
                y: 18
                width: parent.room / 4
                height: wordmark.implicitHeight
                AtmosphereWordmark {
                    id: wordmark
                    scale: Math.min(1, wordmarkSlot.width / Math.max(1, implicitWidth))
                    transformOrigin: Item.Left
                }
            }
            Item {
                id: destinationsSlot
                readonly property real fit: Math.min(1, width / Math.max(1, destinationsRow.implicitWidth))
                x: wordmarkSlot.x + wordmarkSlot.width + 24
                y: 18
                width: parent.room * 3 / 4
                height: destinationsRow.height
                Row {
                    id: destinationsRow
                    anchors.right: parent.right
                    scale: destinationsSlot.fit
                    transformOrigin: Item.Right
                    Repeater {
                        model: 4
                        delegate: Row {
                            required property int index
                            Item { width: 6; height: 1 }
                            TopDestination {
                                objectName: shell.destinationKey(index)
                                label: shell.destinations[index].label
                                selected: shell.selectedIndex === index
                                onClicked: shell.select(index)
                            }
                        }
                    }
                    Item { width: 8; height: 1; visible: shell.onToggleTheme !== null }
                    ThemeButton {
                        visible: shell.onToggleTheme !== null
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: shell.onToggleTheme()
                    }
                }
            }
        }
    }

    Component {
        id: narrowHeader
        Item {
            objectName: "shell-narrow-header"
            implicitHeight: Math.max(40, narrowWordmark.implicitHeight) + 16
            AtmosphereWordmark {
                id: narrowWordmark
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, parent.width - 40 - (themeSlot.visible ? themeSlot.width : 0))
            }
            ThemeButton {
                id: themeSlot
                visible: shell.onToggleTheme !== null
                anchors { right: parent.right; rightMargin: 20; verticalCenter: parent.verticalCenter }
                onClicked: shell.onToggleTheme()
            }
        }
    }

    Component {
        id: bottomBarComponent
        Row {
            objectName: "shell-bottom-bar-row"
            readonly property bool labelsShown: ShellMetrics.bottomBarLabelsShown(shell.canvas.width)
            Repeater {
                model: 4
                delegate: BottomDestination {
                    required property int index
                    objectName: shell.destinationKey(index)
                    width: shell.canvas.width / 4
                    height: 68
                    label: shell.destinations[index].label
                    iconName: shell.destinations[index].icon
                    selected: shell.selectedIndex === index
                    labelShown: parent.labelsShown
                    onClicked: shell.select(index)
                }
            }
        }
    }
}
