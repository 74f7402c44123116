// The support destination: the support entries, or the embedded feedback screen in their place
// while the user writes to support; the notices of both at the bottom of the window, however far
// the page has scrolled; and the dialog of a diagnostics report that did not arrive.
import QtQuick
import Vantora.Ui
import Vantora.Settings
import Vantora.Support

Item {
    id: page
    required property SupportPageController actions
    required property FeedbackScreenController feedback
    // Where the page shows its notices, also those a page over it hands on as it closes.
    readonly property Item pageNotice: snackBar

    implicitHeight: content.implicitHeight + 96

    Column {
        id: content
        width: parent.width
        spacing: 16

        SupportActions {
            visible: !(page.actions?.feedbackShown ?? false)
            width: parent.width
            writeSupportKey: "vuru-save-support-report-button"
            sendDiagnosticsKey: "vuru-send-diagnostics-button"
            openDiagnosticsKey: "vuru-diagnostics-button"
            sendingDiagnostics: page.actions?.sendingDiagnostics ?? false
            openDiagnosticsShown: page.actions?.diagnosticsAvailable ?? false
            onWriteSupport: page.actions.writeSupport()
            onSendDiagnostics: page.actions.sendDiagnostics()
            onOpenDiagnostics: page.actions.openDiagnostics()
        }
        Loader {
            objectName: "support-feedback-loader"
            width: parent.width
            active: page.actions?.feedbackShown ?? false
            visible: active
            sourceComponent: FeedbackScreen {
                width: parent ? parent.width : 0
                controller: page.feedback
            }
        }
    }

    // Over the scrolling area that holds the page, at the bottom of the window however far the
    // page has scrolled.
    SettingsSnackBar {
        id: snackBar
        Component.onCompleted: area = ShellMetrics.scrollingAreaOf(page)
    }
    ReportFailureDialog {
        controller: page.actions
    }
    Connections {
        target: page.actions
        function onNotice(key, text, durationMs) { snackBar.show(text, key, durationMs) }
        // Stays until its action is pressed.
        function onPersistentNotice(key, text, action, durationMs) { snackBar.offer(text, action, key) }
    }
    Connections {
        target: page.feedback
        function onNotice(key, text, durationMs) { snackBar.show(text, key, durationMs) }
        function onCloseRequested() { page.actions.hideFeedback() }
    }
}
