// A part of the home made the first time `shown` is true and kept from then on: a start that
// never shows it (no update, no subscription, no start link) never pays for it. Whoever uses it
// says how its item's visibility follows `shown`.
import QtQuick

Loader {
    property bool shown: false
    active: false
    onShownChanged: if (shown) active = true
    Component.onCompleted: if (shown) active = true
}
