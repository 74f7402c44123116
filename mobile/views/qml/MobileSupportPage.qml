// The Android home's support page: the support entries (write to support, send the diagnostics
// report, and in the advanced layout open the diagnostics console), or the embedded feedback form
// in their place while the user writes to support.
import QtQuick
import Vantora.Ui
import Vantora.Support
import Vantora.Mobile

Column {
    id: page
    required property MobileHomeModel model

    spacing: 16

    SupportActions {
        visible: !page.model.feedbackShown
        width: page.width
        writeSupportKey: "android-send-support-report-button"
        sendDiagnosticsKey: "android-send-diagnostics-button"
        openDiagnosticsKey: "android-appbar-diagnostics"
        sendingDiagnostics: page.model.sendingReport
        openDiagnosticsShown: page.model.advanced && page.model.diagnosticsAvailable
        onWriteSupport: page.model.showFeedback()
        onSendDiagnostics: page.model.sendSupportReport()
        onOpenDiagnostics: page.model.openDiagnostics()
    }
    Loader {
        objectName: "android-feedback-loader"
        width: page.width
        active: page.model.feedbackShown && page.model.feedback !== null
        visible: active
        sourceComponent: FeedbackScreen {
            width: parent ? parent.width : 0
            controller: page.model.feedback
        }
    }
}
