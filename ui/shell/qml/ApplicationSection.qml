// The titled frame of the subscription and support pages: the title over its content, both at
// most 640 px wide, scrolling vertically.
import QtQuick
import Vantora.Ui

Flickable {
    id: section

    property string title
    default property alias content: body.data

    readonly property var metrics: ShellMetrics.sectionMetrics(width)

    contentWidth: width
    contentHeight: frame.height + metrics.top + metrics.bottom
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: frame
        x: section.metrics.left
        y: section.metrics.top
        width: Math.min(640, section.width - section.metrics.left - section.metrics.right)
        spacing: 24

        Text {
            objectName: "application-section-title"
            width: parent.width
            text: section.title
            textFormat: Text.PlainText
            font: Theme.font(section.metrics.wide ? "sectionTitleWide" : "sectionTitle")
            color: Theme.text
            wrapMode: Text.WordWrap
        }
        Item {
            id: body
            width: parent.width
            height: childrenRect.height
        }
    }
}
