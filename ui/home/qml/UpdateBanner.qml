// The card of an update found by the unsigned update client: the offered and running versions
// (for a mandatory update the minimum supported one, in the amber palette, with no close
// button), the change lines or the notes, and the two actions: copy the link, or open it in the
// browser. The notice under the card tells what happened. It draws what its model decides.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui

Item {
    id: root
    // An UpdateBannerModel.
    required property var model
    readonly property bool dark: Theme.dark

    objectName: "update-banner"
    visible: model.shown
    implicitHeight: visible ? card.implicitHeight + (noticeBox.visible ? noticeBox.implicitHeight + 8 : 0) : 0

    Rectangle {
        id: card
        width: root.width
        implicitHeight: body.implicitHeight + 32
        radius: 16
        color: root.model.background(root.dark)
        border.width: 1
        border.color: root.model.border(root.dark)

        Column {
            id: body
            x: 16
            y: 16
            width: card.width - 32
            spacing: 10

            Row {
                width: parent.width
                spacing: 12
                AtmosphereIcon {
                    objectName: "update-banner-icon"
                    width: 22
                    height: 22
                    name: root.model.mandatory ? "warning" : "download"
                    color: root.model.mandatory ? (root.dark ? "#FBBF24" : "#B45309") : Theme.primary
                }
                Column {
                    width: parent.width - 34 - (closeButton.visible ? closeButton.width + 12 : 0)
                    spacing: 2
                    AtmosphereText {
                        objectName: "update-banner-title"
                        width: parent.width
                        text: root.model.title
                        role: "titleMedium"
                        color: Theme.text
                        wrapMode: Text.WordWrap
                    }
                    AtmosphereText {
                        objectName: "update-banner-body"
                        width: parent.width
                        text: root.model.body
                        role: "listTileSubtitle"
                        color: Theme.text
                        wrapMode: Text.WordWrap
                    }
                }
                AtmosphereButton {
                    id: closeButton
                    objectName: "update-banner-close"
                    visible: root.model.canClose
                    variant: "text"
                    iconName: "close"
                    text: ""
                    ToolTip.visible: hovered
                    ToolTip.text: "Скрыть уведомление"
                    Accessible.name: "Скрыть уведомление"
                    onClicked: root.model.close()
                }
            }

            UpdateChangeLogView {
                width: body.width
                changes: root.model.changes
                collapsedCount: 2
            }
            Rectangle {
                objectName: "update-banner-notes"
                visible: root.model.changes.length === 0 && root.model.notes !== ""
                width: body.width
                implicitHeight: notesText.implicitHeight + 12
                radius: 8
                color: Qt.rgba(0, 0, 0, root.dark ? 0.18 : 0.05)
                AtmosphereText {
                    id: notesText
                    x: 8
                    y: 6
                    width: parent.width - 16
                    text: "Что нового:\n" + root.model.notes
                    role: "listTileSubtitle"
                    color: Theme.text
                    wrapMode: Text.WordWrap
                }
            }

            Item {
                width: body.width
                implicitHeight: downloadButton.implicitHeight
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    AtmosphereButton {
                        objectName: "update-banner-copy"
                        variant: "text"
                        iconName: "copy"
                        text: "Скопировать ссылку"
                        implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
                        onClicked: root.model.copyUrl()
                    }
                    AtmosphereButton {
                        id: downloadButton
                        objectName: "update-banner-download"
                        variant: root.model.mandatory ? "tinted" : "filled"
                        tint: root.dark ? "#F59E0B" : "#B45309"
                        iconName: "download"
                        text: root.model.downloadLabel
                        implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
                        onClicked: root.model.download()
                    }
                }
            }
        }
    }

    Rectangle {
        id: noticeBox
        objectName: "update-banner-notice"
        anchors.top: card.bottom
        anchors.topMargin: 8
        width: root.width
        visible: root.model.notice !== ""
        implicitHeight: Math.max(noticeText.implicitHeight, noticeAction.visible ? noticeAction.implicitHeight : 0) + 16
        radius: 12
        color: Theme.tone(Theme.dark, "#334155", "#1E293B")
        AtmosphereText {
            id: noticeText
            objectName: "update-banner-notice-text"
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 32 - (noticeAction.visible ? noticeAction.width + 8 : 0)
            text: root.model.notice
            role: "notice"
            color: "#F8FAFC"
            wrapMode: Text.WordWrap
        }
        AtmosphereButton {
            id: noticeAction
            objectName: "update-banner-notice-copy"
            visible: root.model.noticeHasAction
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            variant: "tinted"
            tint: "#93C5FD"
            text: "Скопировать"
            onClicked: root.model.copyUrl()
        }
    }
}
