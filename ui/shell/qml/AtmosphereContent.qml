// A width-limited content column: the full width up to `maxWidth`, centred at the top.
import QtQuick
import Vantora.Ui

Item {
    id: content
    property real maxWidth: 720
    default property alias data: column.data
    implicitHeight: column.implicitHeight

    Column {
        id: column
        objectName: "atmosphere-content-column"
        width: ShellMetrics.contentWidth(content.width, content.maxWidth)
        anchors.horizontalCenter: parent.horizontalCenter
    }
}
