// The background pictures: the brand asset when the application carries it, else a scene painted
// here with the same size, framing and focal point, so the off and on pictures of a pair always
// share their framing. The light theme's pictures are returned through the light colour matrix.
#pragma once

#include <QImage>

namespace vantora::ui::theme {

// Cached per theme, form and state; the painted scene is made at a third of the artwork's size.
const QImage& BackgroundPicture(bool dark, bool desktop, bool on);

}  // namespace vantora::ui::theme
