// The brand pictures for QML: an Image whose source is "image://brand/<name>" shows the asset
// "assets/brand/<name>.webp", read by ReadBrandImage. QML's Image given the resource's own URL
// asks Qt for every image format it can read first, which loads every image plugin there is.
#pragma once

#include <QQuickImageProvider>

namespace vantora::ui::theme {

// The provider's name in "image://brand/…".
inline constexpr char kBrandImageProvider[] = "brand";

class BrandImageProvider : public QQuickImageProvider {
 public:
  BrandImageProvider();

  // The picture `name` (a plain name: no folder, no suffix) at its stored size; null for any
  // other name or a missing picture.
  QImage requestImage(const QString& name, QSize* size, const QSize& requested_size) override;
};

}  // namespace vantora::ui::theme
