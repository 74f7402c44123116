// The big status words of the connection panel and the line under them. Inside the panel the
// title is set large and fitted so that its longest word stays on one line.
import QtQuick
import Vantora.Home
import Vantora.Ui

Column {
    id: heading
    required property HomeStyle homeStyle
    property string title
    property string subtitle
    property bool alert: false
    property color toneColour: homeStyle.muted
    property string titleKey: "vuru-status-title"
    property string subtitleKey: "vuru-status-subtitle"
    // "wide", "narrow" or "" outside a panel.
    property string panel: "wide"

    readonly property bool inPanel: panel !== ""
    readonly property string titleRole: panel === "wide" ? "promptTitleWide"
                                      : panel === "narrow" ? "promptTitle" : "statusHeading"

    spacing: 12

    AtmosphereText {
        id: titleText
        objectName: heading.titleKey
        width: heading.width
        text: heading.title
        wrapMode: Text.WordWrap
        horizontalAlignment: heading.inPanel ? Text.AlignLeft : Text.AlignHCenter
        color: heading.alert ? heading.toneColour : heading.homeStyle.titleText
        role: heading.titleRole
        font: ShellMetrics.fitLongestWord(heading.title, Theme.font(heading.titleRole),
                                          heading.width)
        style: heading.inPanel && heading.homeStyle.dark ? Text.Raised : Text.Normal
        styleColor: heading.homeStyle.titleShadow
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    AtmosphereText {
        objectName: heading.subtitleKey
        visible: heading.subtitle !== ""
        width: heading.width
        text: heading.subtitle
        wrapMode: Text.WordWrap
        horizontalAlignment: titleText.horizontalAlignment
        color: heading.homeStyle.subtitleText
        role: "statusSubtitle"
    }
}
