// The product's wordmark: the mark and the name on one line, shrinking with its row.
import QtQuick
import Vantora.Ui

Row {
    id: wordmark
    objectName: "atmosphere-wordmark"
    spacing: 10

    Image {
        source: "qrc:/vantora/assets/vantora-mark.svg"
        sourceSize: Qt.size(28, 28)
        width: 28
        height: 28
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
    Text {
        objectName: "atmosphere-wordmark-name"
        text: "Vantora"
        font: Theme.font("wordmark")
        color: Theme.text
        wrapMode: Text.NoWrap
        maximumLineCount: 1
        anchors.verticalCenter: parent.verticalCenter
    }
}
