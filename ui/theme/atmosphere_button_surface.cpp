/*
 * Works out how a button's body looks for a theme, its options and its interaction states, and
 * paints it while it moves from one look to another. A setter that changes a value reaches
 * Retarget(), which recomputes the target from the fields and, unless the change must be
 * immediate, runs a 0-to-1 animation. Each tick blends from_ and to_ into shown_, the look that
 * paint() and pressOffset() read. contentColor() reads to_ instead, so it gives the final label
 * colour at once while the body is still fading.
 */
#include "ui/theme/atmosphere_button_surface.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "ui/theme/atmosphere_card_surface.h"

namespace vantora::ui::theme {
namespace {

constexpr Argb kOpaqueWhite = 0xFFFFFFFF;
constexpr Argb kBlack = 0xFF000000;

QColor ToColor(Argb c) { return QColor::fromRgba(c); }

// Blends alpha, red, green and blue separately, without premultiplying. Converting to double
// before subtracting lets a falling channel go negative: from 255 to 0 at t = 0.25 gives 191.25,
// stored as 191.
Argb LerpColor(Argb a, Argb b, double t) {
  auto channel = [&](int shift) {
    double x = ((a >> shift) & 0xFF) + (((b >> shift) & 0xFF) - double((a >> shift) & 0xFF)) * t;
    return static_cast<uint32_t>(std::lround(std::clamp(x, 0.0, 255.0))) << shift;
  };
  return channel(24) | channel(16) | channel(8) | channel(0);
}

double Lerp(double a, double b, double t) { return a + (b - a) * t; }

// Content colour and radius are not blended: they take b's values from the first tick, which keeps
// the content in step with contentColor().
SurfaceLook LerpLook(const SurfaceLook& a, const SurfaceLook& b, double t) {
  return {.fill = LerpColor(a.fill, b.fill, t),
          .content = b.content,
          .radius = b.radius,
          .outline = LerpColor(a.outline, b.outline, t),
          .outline_width = Lerp(a.outline_width, b.outline_width, t),
          .shadow = LerpColor(a.shadow, b.shadow, t),
          .press_offset = Lerp(a.press_offset, b.press_offset, t)};
}

}  // namespace

Argb AtmosphereDisconnectFill(const ColorScheme& scheme) { return WithOpacity(scheme.surface, 32); }

SurfaceLook ComputeSurfaceLook(Brightness brightness, const SurfaceOptions& options,
                               const InteractionStates& states) {
  const ThemePalette& palette = ReredavTheme(brightness);
  const ColorScheme& scheme = palette.scheme;
  bool dark = brightness == Brightness::kDark;
  bool hovered = states.hovered || options.highlighted;

  // Disconnect outranks filled, both here and for the content colour, but the radius further down
  // still follows filled alone.
  Argb base = options.disconnect ? AtmosphereDisconnectFill(scheme)
              : options.filled   ? (dark ? 0xFFC0C4E7 : 0xFF3D456A)
                                 : scheme.surface;
  Argb content = (!options.filled || options.disconnect) ? scheme.on_surface
                                                         : (dark ? 0xFF282D48 : kOpaqueWhite);
  SurfaceLook look{};
  look.content = content;
  if (states.disabled) {
    look.fill = scheme.surface_container_highest;
    // The filled content colours are made for the filled base; on the disabled fill they fade
    // to about 1.4:1, so the label takes the scheme's secondary text colour instead.
    look.content = scheme.on_surface_variant;
  } else {
    // The tint is the content colour laid over the base, so hovering or pressing moves the fill
    // towards the label's colour in either theme. Pressed wins when both are set.
    double overlay = states.pressed ? 12 : hovered ? 6.5 : 0;
    look.fill = Composite(WithOpacity(content, overlay), base);
  }
  look.radius = options.filled ? 8 : 12;
  // Focus outranks the other outlines and shows on a disabled surface too. The other two use the
  // local content colour, not the secondary one put into look.content when disabled.
  if (states.focused) {
    look.outline = scheme.primary;
    look.outline_width = 2;
  } else if (options.disconnect) {
    look.outline = WithOpacity(content, 72);
    look.outline_width = 1.5;
  } else {
    look.outline = WithOpacity(content, options.filled ? 24 : 15);
    look.outline_width = 1;
  }
  bool no_shadow = states.disabled || states.pressed || options.disconnect;
  look.shadow = no_shadow ? WithOpacity(kBlack, 0) : WithOpacity(kBlack, options.filled ? 19 : 10);
  look.press_offset = (states.pressed && !states.disabled && !options.reduced_motion) ? 1.5 : 0;
  return look;
}

int SurfaceAnimationMs(bool pressed, bool reduced_motion) {
  if (reduced_motion) return 0;
  return pressed ? 65 : 150;
}

AtmosphereButtonSurface::AtmosphereButtonSurface(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // Gives all three looks real values before any property arrives, so that the getters and the
  // first blend never work from zeroed colours.
  to_ = shown_ = from_ = Target();
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    shown_ = LerpLook(from_, to_, value.toDouble());
    emit frameChanged();
    update();
  });
}

QColor AtmosphereButtonSurface::contentColor() const { return ToColor(to_.content); }

void AtmosphereButtonSurface::Set(bool& field, bool value) {
  if (field == value) return;
  field = value;
  // Retarget() has to run before the signal, because handlers that read contentColor() get it from
  // to_.
  Retarget();
  emit lookChanged();
}

void AtmosphereButtonSurface::setCornerRadius(qreal radius) {
  if (radius == corner_radius_) return;
  corner_radius_ = radius;
  Retarget();
  emit lookChanged();
}

SurfaceLook AtmosphereButtonSurface::Target() const {
  SurfaceLook look = ComputeSurfaceLook(
      dark_ ? Brightness::kDark : Brightness::kLight,
      {.filled = filled_,
       .disconnect = disconnect_,
       .highlighted = highlighted_,
       .reduced_motion = reduced_motion_},
      {.disabled = disabled_, .focused = focused_, .hovered = hovered_, .pressed = pressed_});
  if (corner_radius_ >= 0) look.radius = corner_radius_;
  return look;
}

void AtmosphereButtonSurface::componentComplete() {
  // Once the base call returns, the item counts as complete and Retarget() may animate. The
  // setters that ran earlier have already moved shown_ to the target, so that run goes between
  // equal looks.
  QQuickPaintedItem::componentComplete();
  Retarget();
}

void AtmosphereButtonSurface::Retarget() {
  animation_.stop();
  // Starting from the look on screen, even halfway through a change, keeps an interrupted
  // animation from jumping. If a press is released when the offset has reached 1.3, the body rises
  // from 1.3 and not from 1.5.
  from_ = shown_;
  to_ = Target();
  // While the view is being made its properties arrive one by one: the look they add up to
  // is the first one, not a change to animate (a dialog's buttons would fade in from the
  // default look each time it opens).
  int ms = isComponentComplete() ? SurfaceAnimationMs(pressed_, reduced_motion_) : 0;
  // No tick will come in this case, so the look, the signal for pressOffset and the repaint are
  // all handled here.
  if (ms == 0) {
    shown_ = to_;
    emit frameChanged();
    update();
    return;
  }
  animation_.setDuration(ms);
  animation_.start();
}

void AtmosphereButtonSurface::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const SurfaceLook& look = shown_;
  // The body leaves shadowMargin() free at the bottom: an item 48 high has a body of 44, and at
  // rest the widest shadow layer ends at 44 + 2 + 1 = 47, inside the item.
  QRectF body(0, look.press_offset, width(), height() - shadowMargin());
  if (body.width() <= 0 || body.height() <= 0) return;

  // A soft shadow: a few widening rounded rectangles stand in for a 2 px blur.
  QColor shadow = ToColor(look.shadow);
  if (shadow.alpha() > 0) {
    painter->setPen(Qt::NoPen);
    for (int spread = 2; spread >= 0; --spread) {
      QColor layer = shadow;
      // The layers overlap under the body, so each takes a third of the alpha: at 19 % the three
      // add up to about 17.8 %, thinning out towards the edge.
      layer.setAlphaF(shadow.alphaF() / 3);
      painter->setBrush(layer);
      QRectF r =
          body.translated(0, 2).adjusted(-spread * 0.5, -spread * 0.5, spread * 0.5, spread * 0.5);
      painter->drawRoundedRect(r, look.radius + spread * 0.5, look.radius + spread * 0.5);
    }
  }
  PaintRoundedBody(*painter, body, look.radius, ToColor(look.fill), ToColor(look.outline),
                   look.outline_width);
}

}  // namespace vantora::ui::theme
