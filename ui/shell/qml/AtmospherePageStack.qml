// The pages of the named routes open over the shell (App.routePages: the settings page, the
// feedback page, the diagnostics console), each on a layer of its own (AtmospherePageTransition)
// that comes in and goes out with the page transition. A page stays made while pages above it
// are open; once the top page is in place, what it covers (the pages below and `covered`, the
// shell) is hidden, so neither the keyboard, the pointer nor a screen reader meets it.
//
// The top page holds the keyboard as a dialog does: its first control takes it as the page is
// pushed, Tab and Backtab go round its own controls, and Escape goes back. A popped page gives
// the keyboard back to the control that had it before the page came.
//
// A page's notice (its `pageNotice`, a SettingsSnackBar) outlives the page: a plain message it
// shows as it goes back (a report's confirmation, sent as the report's page closes) is handed to
// the notice of what it uncovers, the one nearest the control that gets the keyboard back, and
// shows there for the rest of its time.
import QtQuick
import Vantora.Ui

Item {
    id: stack
    // What lies under the pages; hidden while a page in place covers it.
    property Item covered: null
    // The layers of the routes open, the bottom one first (those on their way out are not here).
    property var layers: []
    readonly property Item topLayer: layers.length > 0 ? layers[layers.length - 1] : null
    // Whether a page in place covers everything under it.
    readonly property bool covering: !!topLayer && topLayer.settled

    // The notice of the page that holds `item`: the nearest `pageNotice` above it; else the top
    // page's; null when neither has one.
    function noticeFor(item) {
        for (let at = item; at; at = at.parent) {
            if (at.pageNotice) return at.pageNotice
        }
        return topLayer && topLayer.page && topLayer.page.pageNotice ? topLayer.page.pageNotice : null
    }

    function sync() {
        const wanted = App.routePages
        let kept = 0
        while (kept < layers.length && kept < wanted.length
               && layers[kept].source.toString() === wanted[kept]) {
            ++kept
        }
        const leaving = layers.slice(kept)
        const next = layers.slice(0, kept)
        for (let i = kept; i < wanted.length; ++i) {
            const below = next.length > 0 ? next[next.length - 1] : null
            const item = ShellMetrics.activeFocusIn(stack)
            const layer = layerComponent.createObject(stack, {
                source: wanted[i],
                z: i,
                focusBefore: item,
                focusReasonBefore: item && item.focusReason !== undefined ? item.focusReason
                                                                         : Qt.OtherFocusReason,
                shown: true
            })
            next.push(layer)
        }
        layers = next
        // The layers that leave go out above the ones that stay, and the lowest of them gives
        // the keyboard back to where it was before it came.
        for (let j = leaving.length - 1; j >= 0; --j) leaving[j].shown = false
        if (leaving.length > 0 && next.length === kept) {
            const going = leaving[leaving.length - 1].page
            if (going && going.pageNotice) going.pageNotice.handTo(noticeFor(leaving[0].focusBefore))
        }
        if (next.length > kept) {
            topLayer.takeKeyboard()
        } else if (leaving.length > 0) {
            ShellMetrics.returnFocus(leaving[0].focusBefore, leaving[0].focusReasonBefore)
            if (topLayer && !topLayer.activeFocus) topLayer.takeKeyboard()
            else if (!topLayer && covered && leaving.some(layer => layer.activeFocus)) {
                covered.forceActiveFocus()
            }
        }
    }

    Connections {
        target: App
        function onRouteChanged() { stack.sync() }
    }
    Component.onCompleted: sync()

    Binding {
        target: stack.covered
        when: !!stack.covered
        property: "visible"
        value: !stack.covering
    }

    AtmosphereTabFence {
        target: stack.topLayer
        active: !!stack.topLayer
    }

    Component {
        id: layerComponent
        AtmospherePageTransition {
            id: entry
            anchors.fill: parent
            // Hidden under a page in place; shown again as soon as that one starts to go.
            visible: stack.topLayer === entry || !stack.covering || !stack.layers.includes(entry)
            onGone: entry.destroy()
        }
    }
}
