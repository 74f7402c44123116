// The background pictures: the brand assets the application carries in its resources (made at
// build time from the scene painted here, at the artwork's size and at a reduced size), else the
// same scene painted at run time at a third of the artwork's size. The light theme's pictures are
// shown through the light colour matrix: the stored ones carry it from the build, a painted one
// gets it when it is painted.
#pragma once

#include <QImage>
#include <QSizeF>
#include <QString>
#include <string>

namespace vantora::ui::theme {

// Where the application's resources hold the asset "assets/brand/…".
QString BrandResource(const std::string& asset);

// The brand picture "assets/brand/…" read from the resources as WebP, the one format every brand
// picture is stored in, and by that format alone: a reader left to find a picture's format loads
// every image plugin Qt has to ask each of them. Null when the asset is missing or unreadable.
QImage ReadBrandImage(const std::string& asset);

// The picture of a theme, form and state for a space of `device_space` pixels: the reduced one
// when it covers the space without being enlarged and the full one is not loaded already, else
// the full one. Cached: each is loaded (or painted) once, a picture of a small window decodes a
// fraction of the full one's pixels and holds a fraction of its memory.
const QImage& BackgroundPicture(bool dark, bool desktop, bool on, QSizeF device_space);

// Starts loading the picture BackgroundPicture would give for the space on a worker thread, so
// that the frame that first shows it waits only for what is left of the work.
void PrefetchBackgroundPicture(bool dark, bool desktop, bool on, QSizeF device_space);

// The light colour matrix (LightMatrix) over every pixel of a picture, in place; a picture
// with alpha is mapped straight and comes back premultiplied.
void ApplyLightMatrix(QImage& image);

// The scene of one picture before the light colour matrix, at `scale` of the artwork's size:
// a night (dark) or pale dawn (light) sky over hills, with rings around the focal point that the
// on scene lights in blue. Off and on share every shape, so a pair keeps its framing.
QImage PaintBackgroundScene(bool dark, bool desktop, bool on, double scale = 1);

}  // namespace vantora::ui::theme
