// The dialog of a support report that did not arrive: why, and what the user can do instead —
// save the report file to send it by hand, or (unless the backend asked to wait) send a new
// report. It opens and closes with the controller's failure; any way of closing it other than its
// buttons (Escape, a press outside) is "Отмена".
import QtQuick
import QtQuick.Controls.Basic
import Vantora.Ui
import Vantora.Support

AtmosphereDialog {
    id: dialog
    required property SupportPageController controller

    objectName: "vuru-report-failure-dialog"
    title: "Отчёт не отправлен"
    // A stray Enter as the dialog opens gives up rather than saving or sending again.
    initialFocus: cancelButton

    // Follows the controller: it opens the dialog for a failure and closes it on an answer.
    readonly property bool wanted: controller ? controller.reportFailureOpen : false
    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()
    onClosed: if (controller) controller.dismissReportFailure()

    AtmosphereText {
        objectName: "vuru-report-failure-text"
        width: dialog.textWidth
        text: dialog.controller ? dialog.controller.reportFailureText : ""
        role: "dialogContent"
        color: Theme.dialogContent
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    actions: [
        AtmosphereButton {
            id: cancelButton
            objectName: "vuru-report-failure-cancel-button"
            text: "Отмена"
            onClicked: dialog.close()
        },
        AtmosphereButton {
            objectName: "vuru-fallback-save-button"
            filled: true
            text: "Сохранить файл"
            onClicked: dialog.controller.saveReportFile()
        },
        AtmosphereButton {
            objectName: "vuru-retry-send-button"
            visible: dialog.controller ? dialog.controller.reportRetryOffered : false
            text: "Повторить"
            onClicked: dialog.controller.retryReport()
        }
    ]
}
