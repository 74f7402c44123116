#include "ui/theme/atmosphere_artwork.h"

#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "ui/theme/atmosphere_curves.h"

namespace vantora::ui::theme {
namespace {

constexpr double kSceneDivisor = 3;

QColor Rgb(Argb c) { return QColor::fromRgba(c); }

QColor Alpha(Argb c, double opacity) {
  QColor color = Rgb(c);
  color.setAlphaF(std::clamp(opacity, 0.0, 1.0));
  return color;
}

// A calm night (dark) or dawn (light) horizon with rings of light around the focal point; the on
// scene lights the rings and the core in blue.
QImage PaintScene(bool dark, bool desktop, bool on) {
  const ArtworkGeometry& art = desktop ? kDesktopArtwork : kPhoneArtwork;
  // Soft gradients and rings lose nothing when made small and scaled up, and the first frame
  // waits for this picture.
  QImage image(int(art.width / kSceneDivisor), int(art.height / kSceneDivisor),
               QImage::Format_ARGB32_Premultiplied);
  const double w = image.width();
  const double h = image.height();
  const QPointF focus(w * art.focal_x, h * art.focal_y);
  const double unit = std::min(w, h);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, Rgb(dark ? 0xFF151A29 : 0xFFDCE1EF));
  sky.setColorAt(0.55, Rgb(dark ? 0xFF1E2437 : 0xFFE8EBF5));
  sky.setColorAt(1, Rgb(dark ? 0xFF12162A : 0xFFCDD3E6));
  p.fillRect(image.rect(), sky);

  // Haze around the focal point: grey when off, blue when on.
  Argb haze = on ? (dark ? 0xFF3E54E8 : 0xFF6A8CFF) : (dark ? 0xFF39415C : 0xFFB9C1D8);
  QRadialGradient glow(focus, unit * 0.62);
  glow.setColorAt(0, Alpha(haze, on ? 0.55 : 0.35));
  glow.setColorAt(0.45, Alpha(haze, on ? 0.18 : 0.1));
  glow.setColorAt(1, Alpha(haze, 0));
  p.fillRect(image.rect(), glow);

  // Rings.
  Argb ring = on ? (dark ? 0xFF8FA2FF : 0xFF3F5FD6) : (dark ? 0xFF59627F : 0xFF9AA4C0);
  for (int i = 1; i <= 5; ++i) {
    double r = unit * 0.07 * i * (1 + i * 0.12);
    p.setPen(QPen(Alpha(ring, (on ? 0.5 : 0.28) / i), unit * 0.004 * (6 - i) / 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(focus, r, r);
  }
  // The core.
  QRadialGradient core(focus, unit * 0.06);
  core.setColorAt(0, Alpha(on ? 0xFFE4E9FF : (dark ? 0xFF6B7391 : 0xFFF4F6FB), 1));
  core.setColorAt(0.6, Alpha(on ? 0xFF7C92FF : (dark ? 0xFF424A66 : 0xFFC7CEE2), on ? 0.8 : 0.7));
  core.setColorAt(1, Alpha(haze, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(core);
  p.drawEllipse(focus, unit * 0.06, unit * 0.06);

  // Two low hills along the bottom.
  Argb hill = dark ? 0xFF0E1222 : 0xFFC3CADF;
  for (int layer = 0; layer < 2; ++layer) {
    QPainterPath path;
    double base = h * (layer == 0 ? 0.82 : 0.9);
    path.moveTo(0, h);
    path.lineTo(0, base);
    path.cubicTo(w * 0.3, base - h * 0.08, w * 0.6, base + h * 0.05, w, base - h * 0.04);
    path.lineTo(w, h);
    path.closeSubpath();
    p.fillPath(path, Alpha(hill, layer == 0 ? 0.6 : 0.9));
  }
  p.end();
  return image;
}

QImage LoadPicture(bool dark, bool desktop, bool on) {
  QString asset = ":/vantora/" + QString::fromStdString(ArtworkAsset(dark, desktop, on));
  QImage image;
  if (QFile::exists(asset)) image.load(asset);
  if (image.isNull()) image = PaintScene(dark, desktop, on);
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (!dark) {
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) line[x] = LightMatrix(line[x]);
    }
  }
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

const QImage& BackgroundPicture(bool dark, bool desktop, bool on) {
  static std::mutex mutex;
  static std::map<std::tuple<bool, bool, bool>, QImage> cache;
  std::lock_guard lock(mutex);
  auto key = std::make_tuple(dark, desktop, on);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, LoadPicture(dark, desktop, on)).first;
  return it->second;
}

}  // namespace vantora::ui::theme
