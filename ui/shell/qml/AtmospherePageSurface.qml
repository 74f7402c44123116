// The page surface of a full screen: the animated background under a tint, unless the screen is
// embedded as a page of the shell, where the shell's own background and scrim show through.
import QtQuick
import Vantora.Ui

Item {
    id: surface
    property bool embedded: false
    default property alias content: body.data

    AtmosphereTransitionBackground {
        objectName: "page-surface-background"
        anchors.fill: parent
        visible: !surface.embedded
        dark: Theme.dark
        reducedMotion: Theme.reducedMotion
    }
    Rectangle {
        objectName: "page-surface-tint"
        anchors.fill: parent
        visible: !surface.embedded
        color: Theme.surfaceContainerLow
        opacity: Theme.dark ? 0.7 : 0.4
    }
    Item {
        id: body
        anchors.fill: parent
    }
}
