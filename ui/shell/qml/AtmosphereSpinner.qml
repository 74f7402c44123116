// The design system's circular progress indicator: an arc turning once a second while
// `running`; stopped, it stands still where it is.
import QtQuick
import Vantora.Ui

AtmosphereIcon {
    id: spinner
    property bool running: true

    name: "arc"
    strokeWidth: 2
    implicitWidth: 20
    implicitHeight: 20
    Accessible.role: Accessible.ProgressBar

    NumberAnimation on rotation {
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
        running: spinner.running && spinner.visible
    }
}
