// The background pictures: the brand assets the application carries in its resources (made at
// build time from the scene painted here), else the same scene painted at run time at a third of
// the artwork's size. The light theme's pictures are shown through the light colour matrix: the
// stored ones carry it from the build, a painted one gets it when it is painted.
#pragma once

#include <QImage>
#include <QString>
#include <string>

namespace vantora::ui::theme {

// Where the application's resources hold the asset "assets/brand/…".
QString BrandResource(const std::string& asset);

// Cached per theme, form and state: loaded (or painted) once.
const QImage& BackgroundPicture(bool dark, bool desktop, bool on);

// Starts loading the picture on a worker thread, so that the frame that first shows it waits
// only for what is left of the work; BackgroundPicture then returns that same picture.
void PrefetchBackgroundPicture(bool dark, bool desktop, bool on);

// The light colour matrix (LightMatrix) over every pixel of a picture, in place; a picture
// with alpha is mapped straight and comes back premultiplied.
void ApplyLightMatrix(QImage& image);

// The scene of one picture before the light colour matrix, at `scale` of the artwork's size:
// a night (dark) or pale dawn (light) sky over hills, with rings around the focal point that the
// on scene lights in blue. Off and on share every shape, so a pair keeps its framing.
QImage PaintBackgroundScene(bool dark, bool desktop, bool on, double scale = 1);

}  // namespace vantora::ui::theme
