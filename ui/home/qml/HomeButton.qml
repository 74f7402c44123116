// A button of the home: text, tonal, outlined or filled, drawn by the design system's button
// (in glass inside a glass scope), with an optional line icon before its label, and the
// design system's spinner in place of its label while `spinning`, still when the home reduces
// motion.
import QtQuick
import Vantora.Home
import Vantora.Ui

AtmosphereIconButton {
    required property HomeStyle homeStyle
    // "text", "tonal", "outlined" or "filled".
    property string kind: "text"

    variant: kind
    spinnerRunning: !homeStyle.reducedMotion
}
