// The feedback screen as a page of its own over the window, pushed by the report entry of a
// settings screen that does not hand the report to the support destination.
import QtQuick
import Vantora.Ui
import Vantora.Support

FeedbackScreen {
    id: page
    // The page's way back: the window closes the page.
    signal back()
    controller: vantoraFeedbackPage
    Connections {
        target: page.controller
        function onCloseRequested() { page.back() }
    }
}
