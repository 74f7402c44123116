// The page surface of a full screen: the animated background under a tint, unless the screen is
// embedded as a page of the shell, where the shell's own background and scrim show through. The
// screen placed on it takes its local theme (`look`) for the app bar, cards, list tiles and chips.
import QtQuick
import Vantora.Ui

AtmospherePageScope {
    id: surface
    default property alias content: body.data
    // See ThemeController::pageSurface for the fields.
    readonly property var look: Theme.pageSurface(Theme.dark, embedded)

    AtmosphereTransitionBackground {
        objectName: "page-surface-background"
        anchors.fill: parent
        visible: surface.look.showsBackground
        dark: Theme.dark
        reducedMotion: Theme.reducedMotion
    }
    Rectangle {
        objectName: "page-surface-tint"
        anchors.fill: parent
        visible: surface.look.showsBackground
        color: surface.look.tint
        opacity: surface.look.tintOpacity
    }
    Item {
        id: body
        anchors.fill: parent
    }
}
