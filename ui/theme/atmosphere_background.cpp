#include "ui/theme/atmosphere_background.h"

#include <QPainter>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QSGImageNode>
#include <QSGOpacityNode>
#include <QSGRectangleNode>
#include <cmath>

#include "ui/theme/atmosphere_artwork.h"
#include "ui/theme/atmosphere_curves.h"
#include "ui/theme/reredav_theme.h"

namespace vantora::ui::theme {
namespace {

// The picture scaled to cover the space, anchored at the alignment.
QRectF CoverRect(const QSizeF& picture, const QSizeF& space, double align_x, double align_y) {
  double k = std::max(space.width() / picture.width(), space.height() / picture.height());
  QSizeF size = picture * k;
  return {(space.width() - size.width()) * (align_x + 1) / 2,
          (space.height() - size.height()) * (align_y + 1) / 2, size.width(), size.height()};
}

// The part of a picture that its cover rectangle over the space puts inside the space, in the
// picture's pixels.
QRectF CoverSource(const QSizeF& picture, const QSizeF& space, double align_x, double align_y) {
  const QRectF cover = CoverRect(picture, space, align_x, align_y);
  const double kx = picture.width() / cover.width();
  const double ky = picture.height() / cover.height();
  return {-cover.x() * kx, -cover.y() * ky, space.width() * kx, space.height() * ky};
}

// One picture of the background as a node: the picture's texture, cropped to the item, under
// its opacity. The texture is made again only when the picture changes.
class PictureLayer {
 public:
  void Show(QSGNode* parent, QQuickWindow* window, const QImage& picture, const QSizeF& space,
            double align_x, double align_y, double opacity) {
    if (opacity_ == nullptr) {
      opacity_ = new QSGOpacityNode();
      parent->appendChildNode(opacity_);
    }
    opacity_->setOpacity(opacity);
    if (picture.isNull()) {
      Drop();
      return;
    }
    const bool made = image_ == nullptr;
    if (made) {
      image_ = window->createImageNode();
      image_->setOwnsTexture(true);
      image_->setFiltering(QSGTexture::Linear);
    }
    if (key_ != picture.cacheKey()) {
      // The texture shares the picture's pixels: the cached picture is already in the format an
      // opaque texture takes.
      image_->setTexture(window->createTextureFromImage(picture));
      key_ = picture.cacheKey();
    }
    image_->setRect(QRectF(QPointF(0, 0), space));
    image_->setSourceRect(CoverSource(picture.size(), space, align_x, align_y));
    // Into the tree once it has its texture: the renderer takes a node up as it is added.
    if (made) opacity_->appendChildNode(image_);
  }
  void Hide() {
    if (opacity_ != nullptr) opacity_->setOpacity(0);
  }

 private:
  void Drop() {
    if (image_ == nullptr) return;
    opacity_->removeChildNode(image_);
    delete image_;
    image_ = nullptr;
    key_ = 0;
  }

  QSGOpacityNode* opacity_ = nullptr;  // owned by the parent node
  QSGImageNode* image_ = nullptr;      // owned by opacity_ while there
  qint64 key_ = 0;
};

class BackgroundNode final : public QSGNode {
 public:
  QSGRectangleNode* ground = nullptr;  // owned as a child
  PictureLayer off;
  PictureLayer on;
};

// The frames with the flash: the background's whole frame, painted.
class FlashPainter final : public QQuickPaintedItem {
 public:
  explicit FlashPainter(AtmosphereTransitionBackground* background)
      : QQuickPaintedItem(background), background_(background) {
    setOpaquePainting(true);
    setSize(background->size());
  }
  void paint(QPainter* painter) override { background_->paint(painter); }

 private:
  AtmosphereTransitionBackground* background_;
};

}  // namespace

AtmosphereTransitionBackground::AtmosphereTransitionBackground(QQuickItem* parent)
    : QQuickItem(parent) {
  setFlag(ItemHasContents);
  animation_.setEasingCurve(QEasingCurve::Linear);
  connect(&animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { SetValue(v.toDouble()); });
  connect(&animation_, &QVariantAnimation::stateChanged, this, [this] { emit frameChanged(); });
  connect(this, &AtmosphereTransitionBackground::alignmentChanged, this, [this] { Redraw(); });
}

AtmosphereBackgroundScope* AtmosphereBackgroundScope::MaybeOf(const QQuickItem* from) {
  for (QQuickItem* item = from ? from->parentItem() : nullptr; item != nullptr;
       item = item->parentItem()) {
    if (auto* scope = qobject_cast<AtmosphereBackgroundScope*>(item)) return scope;
  }
  return nullptr;
}

void AtmosphereTransitionBackground::componentComplete() {
  QQuickItem::componentComplete();
  AttachScope();
  Place();
}

void AtmosphereTransitionBackground::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemParentHasChanged && isComponentComplete()) AttachScope();
  // A window, or a screen of another pixel density, may need the pictures at another size.
  if ((change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) && placed_) {
    Prefetch();
  }
}

void AtmosphereTransitionBackground::AttachScope() {
  AtmosphereBackgroundScope* scope = AtmosphereBackgroundScope::MaybeOf(this);
  if (scope == scope_) return;
  disconnect(scope_connection_);
  scope_ = scope;
  if (scope_) {
    scope_connection_ = connect(scope_, &AtmosphereBackgroundScope::changed, this,
                                &AtmosphereTransitionBackground::ReadScope);
    ReadScope();
  }
}

void AtmosphereTransitionBackground::ReadScope() {
  if (!scope_) return;
  // One change of dependencies, followed once.
  bool was_placed = placed_;
  placed_ = false;
  setConnected(scope_->connected());
  setConnecting(scope_->connecting());
  setIsDesktop(scope_->isDesktop());
  placed_ = was_placed;
  if (placed_) Follow();
}

void AtmosphereTransitionBackground::Place() {
  placed_ = true;
  Follow();
}

void AtmosphereTransitionBackground::Set(bool& field, bool value) {
  if (field == value) return;
  field = value;
  emit dependenciesChanged();
  if (placed_) Follow();
  Redraw();
}

qreal AtmosphereTransitionBackground::flashIntensity() const {
  BackgroundLayers layers = LayersAt(value_);
  return layers.draws_flash() ? layers.flash : 0;
}

QColor AtmosphereTransitionBackground::groundColor() const {
  return QColor::fromRgba(BackgroundGround(dark_));
}

void AtmosphereTransitionBackground::SetValue(double value) {
  if (value == value_) return;
  value_ = value;
  emit frameChanged();
  Redraw();
}

void AtmosphereTransitionBackground::RunTo(double target, int full_ms) {
  animation_.stop();
  int ms = int(std::lround(std::abs(target - value_) * full_ms));
  if (ms <= 0) {
    SetValue(target);
    return;
  }
  animation_.setStartValue(value_);
  animation_.setEndValue(target);
  animation_.setDuration(ms);
  animation_.start();
}

void AtmosphereTransitionBackground::Follow() {
  const bool c = connected_;
  const bool k = connecting_;
  if (reduced_motion_) {
    // Only off and on: the flash never shows.
    animation_.stop();
    SetValue(c ? 1 : 0);
  } else if (!initialized_) {
    initialized_ = true;
    animation_.stop();
    if (c) {
      SetValue(1);
    } else if (k) {
      SetValue(0);
      RunTo(1, kTurnOnMs);
    } else {
      SetValue(0);
    }
  } else {
    bool active = c || k;
    bool was_active = last_connected_ || last_connecting_;
    if (active && !was_active) {
      RunTo(1, kTurnOnMs);
    } else if (!active && was_active) {
      RunTo(0, kTurnOffMs);
    } else if (c && value_ < 1 && !running()) {
      RunTo(1, kTurnOnMs);
    }
  }
  last_connected_ = c;
  last_connecting_ = k;
  // The pictures this state shows start loading now, beside the rest of the window's making,
  // instead of inside the frame that first needs them.
  Prefetch();
}

QSizeF AtmosphereTransitionBackground::DeviceSpace() const {
  const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1;
  return size() * ratio;
}

void AtmosphereTransitionBackground::Prefetch() {
  const QSizeF space = DeviceSpace();
  PrefetchBackgroundPicture(dark_, desktop_, /*on=*/false, space);
  if (connected_ || connecting_ || value_ > 0) {
    PrefetchBackgroundPicture(dark_, desktop_, /*on=*/true, space);
  }
}

void AtmosphereTransitionBackground::geometryChange(const QRectF& new_geometry,
                                                    const QRectF& old_geometry) {
  QQuickItem::geometryChange(new_geometry, old_geometry);
  if (flash_painter_) flash_painter_->setSize(new_geometry.size());
  // A larger space may need the full pictures: they start loading before the frame that shows it.
  if (placed_ && (new_geometry.width() > old_geometry.width() ||
                  new_geometry.height() > old_geometry.height())) {
    Prefetch();
  }
}

bool AtmosphereTransitionBackground::ShowsFlash() const {
  return !reduced_motion_ && LayersAt(value_).draws_flash();
}

void AtmosphereTransitionBackground::Redraw() {
  if (ShowsFlash()) {
    if (!flash_painter_) flash_painter_ = new FlashPainter(this);
    flash_painter_->update();
  } else if (flash_painter_) {
    // Its picture goes with it; the nodes below show the frame from now on.
    delete flash_painter_.data();
  }
  update();
}

QSGNode* AtmosphereTransitionBackground::updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) {
  const QSizeF space = size();
  if (space.isEmpty() || window() == nullptr) {
    delete old_node;
    return nullptr;
  }
  auto* node = static_cast<BackgroundNode*>(old_node);
  if (node == nullptr) {
    node = new BackgroundNode();
    node->ground = window()->createRectangleNode();
    node->appendChildNode(node->ground);
  }
  node->ground->setRect(QRectF(QPointF(0, 0), space));
  node->ground->setColor(groundColor());
  // The frame paint() paints, less the flash (drawn by the painted item while it shows).
  const BackgroundLayers layers = LayersAt(value_);
  const QSizeF device_space = DeviceSpace();
  node->off.Show(node, window(), BackgroundPicture(dark_, desktop_, false, device_space), space,
                 align_x_, align_y_, 1);
  if (layers.draws_on()) {
    node->on.Show(node, window(), BackgroundPicture(dark_, desktop_, true, device_space), space,
                  align_x_, align_y_, layers.on_opacity);
  } else {
    node->on.Hide();
  }
  return node;
}

void AtmosphereTransitionBackground::paint(QPainter* painter) {
  const QSizeF space = size();
  if (space.isEmpty()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->fillRect(QRectF(QPointF(0, 0), space), groundColor());
  BackgroundLayers layers = LayersAt(value_);
  // The style's background opacity is 1: the layers are drawn fully.
  const QSizeF device_space = DeviceSpace();
  const QImage& off = BackgroundPicture(dark_, desktop_, false, device_space);
  painter->drawImage(CoverRect(off.size(), space, align_x_, align_y_), off);
  if (layers.draws_on()) {
    const QImage& on = BackgroundPicture(dark_, desktop_, true, device_space);
    painter->setOpacity(layers.on_opacity);
    painter->drawImage(CoverRect(on.size(), space, align_x_, align_y_), on);
    painter->setOpacity(1);
  }
  if (!layers.draws_flash() || reduced_motion_) return;
  Flash flash = ComputeFlash(space.width(), space.height(), align_x_, align_y_, layers.flash, dark_,
                             desktop_);
  if (flash.stops.empty()) return;
  QRadialGradient gradient(QPointF(flash.centre_x, flash.centre_y), flash.radius);
  for (const FlashStop& stop : flash.stops) {
    // The light pictures pass through the colour matrix; an affine map keeps blending, so the
    // flash colour takes the same matrix and the result equals filtering the composite.
    QColor color = QColor::fromRgba(dark_ ? stop.color : LightMatrix(stop.color));
    color.setAlphaF(stop.opacity);
    gradient.setColorAt(stop.position, color);
  }
  if (flash.additive) painter->setCompositionMode(QPainter::CompositionMode_Plus);
  painter->fillRect(QRectF(QPointF(0, 0), space), gradient);
  painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

}  // namespace vantora::ui::theme
