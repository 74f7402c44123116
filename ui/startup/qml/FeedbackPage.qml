// The feedback screen as a page of its own over the window, pushed by the report entry of a
// settings screen that does not hand the report to the support destination.
import QtQuick
import Vantora.Ui
import Vantora.Support

FeedbackScreen {
    id: page
    // The page's way back: the window closes the page.
    signal back()
    // Escape goes back as the bar's back arrow does: not while the report is being sent.
    function goBack() { if (!page.busy) page.controller.close() }
    controller: vantoraFeedbackPage
    Connections {
        target: page.controller
        function onCloseRequested() { page.back() }
    }
}
