// The support destination over the start-up's support page and its embedded feedback screen.
import QtQuick
import Vantora.Ui
import Vantora.Support

SupportPage {
    actions: vantoraSupportPage
    feedback: vantoraFeedbackController
}
