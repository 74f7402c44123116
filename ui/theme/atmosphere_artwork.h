// The background pictures: the brand assets the application carries in its resources (made at
// build time from the scene painted here), else the same scene painted at run time at a third of
// the artwork's size. The light theme's pictures are returned through the light colour matrix.
#pragma once

#include <QImage>
#include <QString>
#include <string>

namespace vantora::ui::theme {

// Where the application's resources hold the asset "assets/brand/…".
QString BrandResource(const std::string& asset);

// Cached per theme, form and state; the light colour matrix applied once, when it is loaded.
const QImage& BackgroundPicture(bool dark, bool desktop, bool on);

// Starts loading the picture on a worker thread, so that the frame that first shows it waits
// only for what is left of the work; BackgroundPicture then returns that same picture.
void PrefetchBackgroundPicture(bool dark, bool desktop, bool on);

// The scene of one picture before the light colour matrix, at `scale` of the artwork's size:
// a night (dark) or pale dawn (light) sky over hills, with rings around the focal point that the
// on scene lights in blue. Off and on share every shape, so a pair keeps its framing.
QImage PaintBackgroundScene(bool dark, bool desktop, bool on, double scale = 1);

}  // namespace vantora::ui::theme
