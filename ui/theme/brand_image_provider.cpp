/*
 * Turns a plain picture name into the path of a WebP asset and hands QML the decoded image.
 */
#include "ui/theme/brand_image_provider.h"

#include <QRegularExpression>

#include "ui/theme/atmosphere_artwork.h"

namespace vantora::ui::theme {

BrandImageProvider::BrandImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage BrandImageProvider::requestImage(const QString& name, QSize* size, const QSize&) {
  static const QRegularExpression plain("^[a-z0-9-]+$");
  QImage image;
  if (plain.match(name).hasMatch()) {
    image = ReadBrandImage("assets/brand/" + name.toStdString() + ".webp");
  }
  // A rejected name leaves the image null, so the reported size is 0 × 0.
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace vantora::ui::theme
