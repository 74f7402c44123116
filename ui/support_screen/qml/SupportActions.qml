// The support entries: write to support, send the diagnostics (a progress indicator and no taps
// while they are being sent) and, when the client offers it, open the diagnostics console. Each
// entry runs the action its host gives; the keys come from the host.
import QtQuick
import Vantora.Ui

Column {
    id: actions
    property string writeSupportKey
    property string sendDiagnosticsKey
    property string openDiagnosticsKey
    property bool sendingDiagnostics: false
    property bool openDiagnosticsShown: false
    signal writeSupport()
    signal sendDiagnostics()
    signal openDiagnostics()

    SupportEntry {
        objectName: actions.writeSupportKey
        width: actions.width
        iconName: "chat"
        title: "Написать в поддержку"
        subtitle: "Опишите проблему и приложите снимок экрана"
        onClicked: actions.writeSupport()
    }
    Rectangle { width: actions.width; height: 1; color: Theme.divider }
    SupportEntry {
        objectName: actions.sendDiagnosticsKey
        width: actions.width
        iconName: "pulse"
        title: actions.sendingDiagnostics ? "Отправка отчёта…" : "Отправить диагностику"
        subtitle: "Отчёт о состоянии подключения"
        busy: actions.sendingDiagnostics
        enabled: !actions.sendingDiagnostics
        onClicked: actions.sendDiagnostics()
    }
    Rectangle {
        visible: actions.openDiagnosticsShown
        width: actions.width
        height: 1
        color: Theme.divider
    }
    SupportEntry {
        objectName: actions.openDiagnosticsKey
        visible: actions.openDiagnosticsShown
        width: actions.width
        iconName: "chart"
        title: "Открыть диагностику"
        onClicked: actions.openDiagnostics()
    }
}
