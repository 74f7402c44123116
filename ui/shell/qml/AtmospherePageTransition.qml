// One page pushed over the window (AtmospherePageStack), with the page transition of pushed
// screens: the route's animation runs from 0 to 1 as the page is pushed and back to 0 as it is
// popped, evenly over ShellMetrics.pageTransitionMs either way; its ease-out cubic value is the
// page's opacity and takes the page up from 1.8 % of its height below its place (see
// ShellMetrics.pageTransitionAt). With reduced motion the page is shown and taken away at once.
//
// The page is made once, when it is pushed, and kept while pages above cover it, so that going
// back finds it as it was left (its scroll position, its fields). While it is the top page the
// keyboard stays on it; Escape goes back as the page's own "←" does: the page's `goBack` when it
// has one, else the route closes.
import QtQuick
import Vantora.Ui

FocusScope {
    id: transition
    property url source
    // Pushed (true) or popped (false): the route's animation runs towards it.
    property bool shown: false
    // The route's animation: 0 covered, 1 in place.
    property real progress: 0
    readonly property var frame: ShellMetrics.pageTransitionAt(progress, Theme.reducedMotion)
    // In place and no longer moving: what lies under it can be hidden.
    readonly property bool settled: shown && progress === 1
    readonly property Item page: loader.item
    // The control that had the keyboard as the page was pushed, and how it had come there: it
    // gets the keyboard back when the page is popped.
    property Item focusBefore: null
    property int focusReasonBefore: Qt.OtherFocusReason
    // The animation has taken the popped page away.
    signal gone()

    // Runs the route's animation to `end` from where it stands (a pop during the push turns it
    // round): a full run takes the whole duration, a part its share.
    function runTo(end) {
        run.stop()
        if (Theme.reducedMotion || progress === end) {
            progress = end
            if (!shown && progress === 0) gone()
            return
        }
        run.from = progress
        run.to = end
        run.duration = Math.round(Math.abs(end - progress) * ShellMetrics.pageTransitionMs())
        run.start()
    }

    // Escape and the page's back action end here.
    function goBack() {
        if (page && typeof page.goBack === "function") page.goBack()
        else App.closeRoute()
    }

    // Gives the keyboard to the page's first control, with its focus ring.
    function takeKeyboard() {
        transition.forceActiveFocus(Qt.TabFocusReason)
        fence.focusFirst()
    }

    // A page at opacity 0 is not drawn at all, nor its layer (below), which would then show
    // nothing in the first frame of the fade: a trace above 0, below what any screen shows,
    // keeps it drawn.
    opacity: Math.max(frame.opacity, 0.001)
    transform: Translate { y: transition.frame.offsetFraction * transition.height }
    // The page fades as one picture: without a layer of its own each of its parts would be
    // drawn at that opacity over the ones under it, and the page's own ground would show through.
    // The layer stays for the page's life: under the software renderer a layer shows nothing in
    // the frame it is made in, which turned on as a pop starts would blank the page for a frame.
    layer.enabled: true
    onShownChanged: runTo(shown ? 1 : 0)
    Component.onCompleted: runTo(shown ? 1 : 0)
    Keys.onEscapePressed: (event) => {
        event.accepted = true
        if (transition.shown) transition.goBack()
    }

    NumberAnimation {
        id: run
        target: transition
        property: "progress"
        easing.type: Easing.Linear
        onFinished: if (!transition.shown && transition.progress === 0) transition.gone()
    }

    // Used only for focusFirst: the stack holds the fence that keeps the keyboard here.
    AtmosphereTabFence { id: fence; target: transition }

    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        source: transition.source
        onLoaded: if (transition.shown && transition.activeFocus) transition.takeKeyboard()
        Connections {
            target: loader.item
            ignoreUnknownSignals: true
            function onBack() { if (transition.shown) App.closeRoute() }
        }
    }

    // A page on its way out takes no pointer input: the press belongs to the page it uncovers.
    MouseArea {
        anchors.fill: parent
        enabled: !transition.shown
        visible: enabled
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        preventStealing: true
        onWheel: (wheel) => { wheel.accepted = true }
    }
}
