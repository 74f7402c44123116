#include "ui/theme/atmosphere_artwork.h"

#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QThreadPool>
#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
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

// A small fixed sequence, so the stars and the ring nodes stand in the same places in every
// picture of a form, whatever its theme, state or scale.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : state_(seed) {}
  double Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) / double(1u << 24);
  }

 private:
  uint32_t state_;
};

// The colours of one picture; the light ones are chosen before the light colour matrix, which
// deepens their blues and saturation when the picture is shown.
struct Palette {
  Argb sky_top, sky_middle, sky_horizon, sky_bottom;
  Argb haze;
  double haze_opacity;
  Argb star;
  Argb ring;
  double ring_opacity;
  Argb ray;
  double ray_opacity;
  Argb core_centre, core_edge;
  Argb hill_far, hill_near;
  Argb rim;
  double rim_opacity;
  Argb vignette;
  double vignette_opacity;
};

Palette PaletteFor(bool dark, bool on) {
  if (dark) {
    return {
        .sky_top = on ? 0xFF111736u : 0xFF11152Au,
        .sky_middle = on ? 0xFF1C2548u : 0xFF1B2136u,
        .sky_horizon = on ? 0xFF2A3668u : 0xFF252C45u,
        .sky_bottom = 0xFF10142Au,
        .haze = on ? 0xFF3E54E8u : 0xFF39415Cu,
        .haze_opacity = on ? 0.55 : 0.32,
        .star = on ? 0xFFC9D3FFu : 0xFFB8BED4u,
        .ring = on ? 0xFF8FA2FFu : 0xFF59627Fu,
        .ring_opacity = on ? 0.55 : 0.26,
        .ray = on ? 0xFF7D92FFu : 0xFF59627Fu,
        .ray_opacity = on ? 0.22 : 0.05,
        .core_centre = on ? 0xFFE4E9FFu : 0xFF6B7391u,
        .core_edge = on ? 0xFF7C92FFu : 0xFF424A66u,
        .hill_far = 0xFF161B30u,
        .hill_near = 0xFF0C0F1Eu,
        .rim = 0xFF6F86FFu,
        .rim_opacity = on ? 0.55 : 0.0,
        .vignette = 0xFF05070Fu,
        .vignette_opacity = 0.45,
    };
  }
  return {
      .sky_top = on ? 0xFFD4DBF0u : 0xFFD8DDEBu,
      .sky_middle = on ? 0xFFE2E7F6u : 0xFFE6E9F3u,
      .sky_horizon = on ? 0xFFEEF1FAu : 0xFFEEF0F6u,
      .sky_bottom = 0xFFCDD3E6u,
      .haze = on ? 0xFF6A8CFFu : 0xFFB9C1D8u,
      .haze_opacity = on ? 0.5 : 0.3,
      .star = 0xFFFFFFFFu,
      .ring = on ? 0xFF3F5FD6u : 0xFF9AA4C0u,
      .ring_opacity = on ? 0.5 : 0.3,
      .ray = on ? 0xFF5C7BF0u : 0xFFA9B1CAu,
      .ray_opacity = on ? 0.2 : 0.06,
      .core_centre = on ? 0xFFC8D4FFu : 0xFFF4F6FBu,
      .core_edge = on ? 0xFF7C92FFu : 0xFFC7CEE2u,
      .hill_far = 0xFFCBD1E4u,
      .hill_near = 0xFFBBC3DAu,
      .rim = 0xFF86A0FFu,
      .rim_opacity = on ? 0.6 : 0.0,
      .vignette = 0xFFB4BCD2u,
      .vignette_opacity = 0.35,
  };
}

// The hills' top edge: one cubic across the width, its base at `base` (a fraction of the height).
QPainterPath HillTop(double w, double h, double base, double lift, double dip, double end) {
  QPainterPath path;
  path.moveTo(0, h * base);
  path.cubicTo(w * 0.28, h * (base - lift), w * 0.62, h * (base + dip), w, h * (base - end));
  return path;
}

QPainterPath Hill(double w, double h, double base, double lift, double dip, double end) {
  QPainterPath path = HillTop(w, h, base, lift, dip, end);
  path.lineTo(w, h);
  path.lineTo(0, h);
  path.closeSubpath();
  return path;
}

QImage LoadPicture(bool dark, bool desktop, bool on, bool reduced) {
  // The stored light pictures carry the light colour matrix already: they are shown as read.
  QImage image = ReadBrandImage(ArtworkAsset(dark, desktop, on, reduced));
  if (!image.isNull()) {
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                         : QImage::Format_RGB32);
  }
  // Without the asset (or the image plugin that reads it) the scene is painted small: soft
  // gradients and thin rings lose little when scaled up, and the first frame waits for it.
  image = PaintBackgroundScene(dark, desktop, on, 1 / kSceneDivisor);
  if (!dark) ApplyLightMatrix(image);
  return image;
}

}  // namespace

QString BrandResource(const std::string& asset) {
  return ":/vantora/" + QString::fromStdString(asset);
}

QImage ReadBrandImage(const std::string& asset) {
  QImageReader reader(BrandResource(asset), "webp");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

// Each channel's products are tabled once, in the order the matrix adds them, so every pixel
// gets exactly LightMatrix's colour at a few lookups instead of nine multiplications.
void ApplyLightMatrix(QImage& image) {
  const bool alpha = image.hasAlphaChannel();
  image = image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  static const auto kRows = [] {
    std::array<std::array<std::array<double, 256>, 3>, 3> rows{};
    constexpr double kMatrix[3][3] = {
        {1.5609, -0.4005, -0.0404}, {-0.1191, 1.2795, -0.0404}, {-0.1191, -0.4005, 1.6396}};
    for (int out = 0; out < 3; ++out) {
      for (int in = 0; in < 3; ++in) {
        for (int v = 0; v < 256; ++v) rows[out][in][v] = kMatrix[out][in] * v;
      }
    }
    return rows;
  }();
  auto channel = [](double v) -> uint32_t {
    if (v <= 0) return 0;
    if (v >= 255) return 255;
    return uint32_t(std::lround(v));
  };
  // Neighbours along a line of soft gradients are mostly equal: one colour is mapped once.
  QRgb last_in = 0;
  QRgb last_out = LightMatrix(0);
  const int width = image.width();
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const QRgb c = line[x];
      if (c == last_in) {
        line[x] = last_out;
        continue;
      }
      last_in = c;
      const uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
      uint32_t nr = channel(kRows[0][0][r] + kRows[0][1][g] + kRows[0][2][b] - 15.36);
      uint32_t ng = channel(kRows[1][0][r] + kRows[1][1][g] + kRows[1][2][b] - 15.36);
      uint32_t nb = channel(kRows[2][0][r] + kRows[2][1][g] + kRows[2][2][b] - 15.36);
      line[x] = last_out = (c & 0xFF000000u) | (nr << 16) | (ng << 8) | nb;
    }
  }
  if (alpha) image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage PaintBackgroundScene(bool dark, bool desktop, bool on, double scale) {
  const ArtworkGeometry& art = desktop ? kDesktopArtwork : kPhoneArtwork;
  QImage image(int(std::lround(art.width * scale)), int(std::lround(art.height * scale)),
               QImage::Format_RGB32);
  const double w = image.width();
  const double h = image.height();
  const QPointF focus(w * art.focal_x, h * art.focal_y);
  const double unit = std::min(w, h);
  const Palette c = PaletteFor(dark, on);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);

  // The sky, brightest just above the hills.
  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, Rgb(c.sky_top));
  sky.setColorAt(0.5, Rgb(c.sky_middle));
  sky.setColorAt(0.8, Rgb(c.sky_horizon));
  sky.setColorAt(1, Rgb(c.sky_bottom));
  p.fillRect(image.rect(), sky);

  // Haze around the focal point, wider than tall.
  {
    p.save();
    p.translate(focus);
    p.scale(1.6, 1);
    QRadialGradient glow(QPointF(0, 0), unit * 0.55);
    glow.setColorAt(0, Alpha(c.haze, c.haze_opacity));
    glow.setColorAt(0.4, Alpha(c.haze, c.haze_opacity * 0.35));
    glow.setColorAt(1, Alpha(c.haze, 0));
    p.setBrush(glow);
    p.drawEllipse(QPointF(0, 0), unit * 0.55, unit * 0.55);
    p.restore();
  }

  // Stars (dawn motes in the light theme), kept clear of the core.
  Sequence stars(desktop ? 0x5EED0001u : 0x5EED0002u);
  const int count = desktop ? 320 : 260;
  for (int i = 0; i < count; ++i) {
    QPointF at(stars.Next() * w, stars.Next() * h * 0.8);
    double size = stars.Next();
    double glow = stars.Next();
    double away = std::hypot(at.x() - focus.x(), at.y() - focus.y()) / unit;
    if (away < 0.09) continue;
    double radius = unit * (0.0007 + 0.0023 * size * size) * (dark ? 1 : 1.6);
    double opacity = (dark ? 0.25 + 0.6 * glow : 0.3 + 0.35 * glow);
    // The lit scene brightens the stars near the light.
    if (on) opacity = std::min(1.0, opacity * (1 + 0.8 * std::max(0.0, 1 - away / 0.6)));
    p.setBrush(Alpha(c.star, opacity));
    p.drawEllipse(at, radius, radius);
  }

  // Rays from the focal point: faint when off, blue when on.
  Sequence rays(0x5EED0100u);
  for (int i = 0; i < 36; ++i) {
    double angle = (i + rays.Next() * 0.6) * 2 * std::numbers::pi / 36;
    double length = unit * (0.3 + 0.55 * rays.Next());
    QPointF end(focus.x() + std::cos(angle) * length, focus.y() + std::sin(angle) * length);
    QLinearGradient fade(focus, end);
    fade.setColorAt(0, Alpha(c.ray, c.ray_opacity));
    fade.setColorAt(1, Alpha(c.ray, 0));
    p.setPen(QPen(QBrush(fade), unit * 0.0022, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(focus, end);
  }

  // Rings, each with one node on it.
  Sequence nodes(0x5EED0200u);
  for (int i = 1; i <= 6; ++i) {
    double r = unit * 0.07 * i * (1 + i * 0.12);
    p.setPen(QPen(Alpha(c.ring, c.ring_opacity / i), unit * 0.004 * (7 - i) / 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(focus, r, r);
    double angle = nodes.Next() * 2 * std::numbers::pi;
    QPointF node(focus.x() + std::cos(angle) * r, focus.y() + std::sin(angle) * r);
    p.setPen(Qt::NoPen);
    p.setBrush(Alpha(on ? c.core_centre : c.ring, on ? 0.9 : 0.5));
    p.drawEllipse(node, unit * 0.006, unit * 0.006);
  }

  // The core, where the flash lands.
  QRadialGradient core(focus, unit * 0.07);
  core.setColorAt(0, Alpha(c.core_centre, 1));
  core.setColorAt(0.55, Alpha(c.core_edge, on ? 0.8 : 0.7));
  core.setColorAt(1, Alpha(c.haze, 0));
  p.setBrush(core);
  p.drawEllipse(focus, unit * 0.07, unit * 0.07);

  // Three hills along the bottom; the far one catches the light on its ridge when on.
  p.fillPath(Hill(w, h, 0.8, 0.07, 0.04, 0.05), Alpha(c.hill_far, 0.7));
  if (c.rim_opacity > 0) {
    p.setPen(QPen(Alpha(c.rim, c.rim_opacity), unit * 0.003));
    p.setBrush(Qt::NoBrush);
    p.drawPath(HillTop(w, h, 0.8, 0.07, 0.04, 0.05));
    p.setPen(Qt::NoPen);
  }
  p.fillPath(Hill(w, h, 0.86, -0.02, 0.06, 0.03), Alpha(c.hill_far, 0.95));
  p.fillPath(Hill(w, h, 0.93, 0.05, -0.02, 0.04), Alpha(c.hill_near, 1));

  // A soft vignette keeps the eye on the light.
  QRadialGradient vignette(QPointF(w / 2, h / 2), std::hypot(w, h) / 2);
  vignette.setColorAt(0.55, Alpha(c.vignette, 0));
  vignette.setColorAt(1, Alpha(c.vignette, c.vignette_opacity));
  p.fillRect(image.rect(), vignette);
  p.end();
  return image;
}

namespace {

// One entry per picture; an entry's future holds the picture for the life of the process.
// Prefetched pictures load on the application's thread pool, whose work the application waits
// for before it ends, so a load never outlives the image plugins it reads with.
using PictureKey = std::tuple<bool, bool, bool, bool>;  // dark, desktop, on, reduced

struct PictureCache {
  std::mutex mutex;
  std::map<PictureKey, std::shared_future<QImage>> entries;
};

PictureCache& Pictures() {
  static PictureCache cache;
  return cache;
}

// Under the cache's lock.
std::shared_future<QImage> PictureEntryLocked(const PictureKey& key, bool prefetch) {
  auto& picture_cache = Pictures().entries;
  auto it = picture_cache.find(key);
  if (it != picture_cache.end()) return it->second;
  const auto [dark, desktop, on, reduced] = key;
  if (!prefetch) {
    return picture_cache
        .emplace(key, std::async(std::launch::deferred, LoadPicture, dark, desktop, on, reduced))
        .first->second;
  }
  auto promise = std::make_shared<std::promise<QImage>>();
  std::shared_future<QImage> picture = promise->get_future().share();
  picture_cache.emplace(key, picture);
  QThreadPool::globalInstance()->start([promise, dark, desktop, on, reduced] {
    promise->set_value(LoadPicture(dark, desktop, on, reduced));
  });
  return picture;
}

// The picture for a space of `device_space` pixels: the full one when it is loaded or asked for
// already (it serves every size), else the reduced one when that covers the space without being
// enlarged, else the full one.
std::shared_future<QImage> PictureEntry(bool dark, bool desktop, bool on, QSizeF device_space,
                                        bool prefetch) {
  const ArtworkGeometry& art = desktop ? kDesktopArtwork : kPhoneArtwork;
  const bool covers = device_space.width() <= std::lround(art.width * kReducedArtworkScale) &&
                      device_space.height() <= std::lround(art.height * kReducedArtworkScale);
  std::lock_guard lock(Pictures().mutex);
  const bool full_known = Pictures().entries.contains(PictureKey(dark, desktop, on, false));
  return PictureEntryLocked(PictureKey(dark, desktop, on, covers && !full_known), prefetch);
}

}  // namespace

const QImage& BackgroundPicture(bool dark, bool desktop, bool on, QSizeF device_space) {
  // Not prefetched: loaded here, on the caller's thread.
  return PictureEntry(dark, desktop, on, device_space, /*prefetch=*/false).get();
}

void PrefetchBackgroundPicture(bool dark, bool desktop, bool on, QSizeF device_space) {
  PictureEntry(dark, desktop, on, device_space, /*prefetch=*/true);
}

}  // namespace vantora::ui::theme
