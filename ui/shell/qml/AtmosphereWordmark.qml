// The product's wordmark: the mark and the name on one line; given less width than it needs,
// the name fades out at its end instead of wrapping.
import QtQuick
import Vantora.Ui

Item {
    id: wordmark
    objectName: "atmosphere-wordmark"
    implicitWidth: 28 + 10 + name.implicitWidth
    implicitHeight: Math.max(28, name.implicitHeight)

    // The mark image is made at three times this size, so it stays sharp on dense screens. It
    // comes through the brand provider, which reads it by its one format.
    Image {
        objectName: "atmosphere-wordmark-mark"
        source: "image://brand/mark"
        smooth: true
        mipmap: true
        width: 28
        height: 28
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
    AtmosphereFadingText {
        id: name
        objectName: "atmosphere-wordmark-name"
        x: 38
        width: Math.max(0, wordmark.width - 38)
        height: implicitHeight
        anchors.verticalCenter: parent.verticalCenter
        text: "Vantora"
        font: Theme.font("wordmark")
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
