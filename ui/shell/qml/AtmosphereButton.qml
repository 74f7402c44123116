// A design-system button: the painted atmosphere surface behind a text label.
import QtQuick
import Vantora.Theme 1.0

Item {
    id: button

    property alias text: label.text
    property bool filled: false
    property bool highlighted: false
    signal clicked()

    implicitWidth: Math.max(48, label.implicitWidth + 40)
    implicitHeight: 48
    activeFocusOnTab: true

    AtmosphereButtonSurface {
        id: surface
        anchors.fill: parent
        anchors.bottomMargin: -shadowMargin
        filled: button.filled
        highlighted: button.highlighted
        pressed: mouse.pressed
        hovered: mouse.containsMouse
        focused: button.activeFocus
        disabled: !button.enabled
        dark: appTheme.dark
        reducedMotion: appTheme.reducedMotion
    }

    Text {
        id: label
        anchors.centerIn: parent
        anchors.verticalCenterOffset: surface.pressOffset
        color: surface.contentColor
        font.family: appTheme.fontFamily
        font.pixelSize: button.filled ? 15 : 14
        font.weight: Font.Normal
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }

    Keys.onSpacePressed: button.clicked()
    Keys.onReturnPressed: button.clicked()
}
