// The diagnostics route's page: the gate's check of the service and of the recovery record, its
// blocking text with "Повторить чтение", and once the control is open the console in its place
// for the rest of the route's life.
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Console

Item {
    id: gatePage
    required property TrackedProxyStartup gate
    signal back()

    Loader {
        objectName: "diagnostics-console-loader"
        anchors.fill: parent
        active: !!gatePage.gate && !!gatePage.gate.console
        // Nothing of the console is on the page until the gate has built it.
        visible: active
        sourceComponent: DiagnosticsHome {
            console: gatePage.gate.console
            onBack: gatePage.back()
        }
    }

    AtmospherePageSurface {
        id: surface
        objectName: "diagnostics-gate"
        anchors.fill: parent
        visible: !gatePage.gate || !gatePage.gate.console

        Rectangle {
            id: appBar
            width: parent.width
            height: surface.look.toolbarHeight
            color: surface.look.appBarBackground
            AbstractButton {
                id: gateBack
                objectName: "diagnostics-gate-back-button"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                padding: 8
                Accessible.name: "Назад"
                onClicked: gatePage.back()
                AtmosphereFocusRing { control: gateBack; controlRadius: 20 }
                contentItem: AtmosphereIcon { name: "back"; color: surface.look.appBarTitle }
            }
            Text {
                anchors.left: gateBack.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "Vantora — проверка службы"
                font: Theme.font("appBarTitle")
                color: surface.look.appBarTitle
            }
        }

        Flickable {
            id: scroll
            anchors.fill: parent
            anchors.topMargin: appBar.height
            contentHeight: column.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: column
                width: Math.min(scroll.width - 32, 620)
                x: (scroll.width - width) / 2
                y: 24
                spacing: 16

                AtmosphereText {
                    width: parent.width
                    text: "Защищённое подключение не подтверждено"
                    role: "dialogTitle"
                    color: Theme.onSurface
                    wrapMode: Text.WordWrap
                }
                ProgressBar {
                    objectName: "diagnostics-gate-progress"
                    width: parent.width
                    visible: gatePage.gate?.busy ?? false
                    indeterminate: true
                }
                AtmosphereText {
                    visible: gatePage.gate?.busy ?? false
                    width: parent.width
                    text: "Проверка службы и защищённой записи восстановления…"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    role: "bodyMedium"
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.WordWrap
                }
                Column {
                    objectName: "diagnostics-gate-blocked"
                    visible: !(gatePage.gate?.busy ?? true)
                    width: parent.width
                    spacing: 16
                    AtmosphereText {
                        objectName: "diagnostics-gate-failure"
                        width: parent.width
                        text: gatePage.gate?.failure ?? ""
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        role: "bodyMedium"
                        color: Theme.onSurface
                        wrapMode: Text.WordWrap
                    }
                    AtmosphereText {
                        width: parent.width
                        text: "Не удаляйте записи и журналы. Проверьте установку приложения и доступ к своему профилю Windows. Подмена службой разработки не выполняется. Повторное чтение не запускает подключение, не останавливает службу и не снимает защиту."
                        role: "bodyMedium"
                        color: Theme.onSurfaceVariant
                        wrapMode: Text.WordWrap
                    }
                    AtmosphereButton {
                        objectName: "diagnostics-gate-retry-button"
                        variant: "outlined"
                        text: "Повторить чтение"
                        onClicked: gatePage.gate.retryRead()
                    }
                }
            }
        }
    }
}
