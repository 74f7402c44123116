// A text in a role of the type scale: the role's font and the role's line height, a multiple of
// the font's size as the scale gives it. A view may give a fitted font instead of the role's;
// the line height follows it. Its text is drawn as it is, never read as markup: most of what the
// views show comes from outside (a backend's answer, a file, what the user typed), and a text in
// the default format that looks like markup would restyle the window, draw links or fetch images.
import QtQuick
import Vantora.Ui

Text {
    property string role: "bodyMedium"
    readonly property real linePixels: Theme.linePixels(role, font)

    textFormat: Text.PlainText
    font: Theme.font(role)
    lineHeightMode: linePixels > 0 ? Text.FixedHeight : Text.ProportionalHeight
    lineHeight: linePixels > 0 ? linePixels : 1
}
