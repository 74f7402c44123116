// The root view: the themed shell background with the top bar and the home screen's place.
import QtQuick
import QtQuick.Shapes

Item {
    id: root
    objectName: "app-root"
    implicitWidth: 1280
    implicitHeight: 720

    Rectangle {
        id: background
        objectName: "shell-background"
        anchors.fill: parent
        color: appTheme.background
        Behavior on color {
            enabled: !appTheme.reducedMotion
            ColorAnimation { duration: 200 }
        }
    }

    // A soft glow behind the content: light on the dark theme's primary, white on the light one.
    Shape {
        id: glow
        objectName: "shell-glow"
        anchors.fill: parent
        opacity: appTheme.dark ? 0.26 : 0.85
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: root.width * 0.5
                centerY: root.height * 0.62
                centerRadius: Math.max(root.width, root.height) * 0.55
                focalX: centerX
                focalY: centerY
                GradientStop { position: 0.0; color: appTheme.dark ? appTheme.primary : "#FFFFFF" }
                GradientStop { position: 1.0; color: "transparent" }
            }
            startX: 0; startY: 0
            PathLine { x: root.width; y: 0 }
            PathLine { x: root.width; y: root.height }
            PathLine { x: 0; y: root.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Item {
        id: topBar
        objectName: "shell-top-bar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 72

        Row {
            anchors { left: parent.left; leftMargin: 28; verticalCenter: parent.verticalCenter }
            spacing: 12
            Image {
                source: "qrc:/vantora/assets/vantora-mark.svg"
                sourceSize: Qt.size(32, 32)
                width: 32; height: 32
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "shell-wordmark"
                text: "Vantora"
                color: appTheme.text
                font.family: appTheme.fontFamily
                font.pixelSize: 22
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        AtmosphereButton {
            objectName: "theme-toggle"
            anchors { right: parent.right; rightMargin: 28; verticalCenter: parent.verticalCenter }
            text: appTheme.dark ? "Светлая тема" : "Тёмная тема"
            onClicked: appTheme.toggle()
        }
    }

    Rectangle {
        id: home
        objectName: "home-placeholder"
        anchors.centerIn: parent
        anchors.verticalCenterOffset: 24
        width: Math.min(parent.width - 56, 520)
        height: 260
        radius: 22
        color: Qt.rgba(appTheme.surface.r, appTheme.surface.g, appTheme.surface.b, 0.72)
        border.width: 1
        border.color: Qt.rgba(appTheme.outlineVariant.r, appTheme.outlineVariant.g,
                              appTheme.outlineVariant.b, 0.6)

        Column {
            anchors.centerIn: parent
            width: parent.width - 64
            spacing: 14

            Text {
                objectName: "home-placeholder-title"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Главный экран"
                color: appTheme.text
                font.family: appTheme.fontFamily
                font.pixelSize: 28
                font.weight: Font.Bold
            }
            Text {
                objectName: "home-placeholder-text"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Здесь появятся подключение и подписка"
                color: appTheme.onSurfaceVariant
                font.family: appTheme.fontFamily
                font.pixelSize: 15
                lineHeight: 1.5
            }
            Item { width: 1; height: 6 }
            AtmosphereButton {
                objectName: "home-placeholder-action"
                anchors.horizontalCenter: parent.horizontalCenter
                filled: true
                enabled: false
                text: "Подключить"
            }
        }
    }
}
