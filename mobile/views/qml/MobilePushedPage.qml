// A page pushed over the Android home's shell: the theme's ground, a bar with the back arrow (and
// a title, for a page without one of its own; none when the page draws its own bar), and the page
// below it.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Item {
    id: page
    property string title
    property bool showTitle: true
    default property alias content: body.data
    signal backRequested()

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }
    Rectangle {
        id: bar
        objectName: "mobile-page-bar"
        visible: page.showTitle
        width: parent.width
        height: visible ? 56 : 0
        color: Theme.background
        AbstractButton {
            id: back
            objectName: "mobile-page-back"
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            padding: 8
            Accessible.name: "Назад"
            onClicked: page.backRequested()
            AtmosphereFocusRing { control: back; controlRadius: 20 }
            contentItem: AtmosphereIcon { name: "back"; color: Theme.text }
        }
        AtmosphereText {
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: page.title
            role: "appBarTitle"
            color: Theme.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
    Item {
        id: body
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
