// A button of the design system with its icon (or, while busy, a small progress indicator) before
// its text.
import QtQuick
import Vantora.Ui

AtmosphereButton {
    id: button
    property bool busy: false

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            AtmosphereSpinner {
                visible: button.busy
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                color: button.contentColor
            }
            AtmosphereIcon {
                visible: !button.busy && button.iconName !== ""
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                color: button.contentColor
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                font: Theme.font(button.textRole)
                color: button.contentColor
            }
        }
    }
}
