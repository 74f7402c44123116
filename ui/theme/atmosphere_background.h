// The animated background behind the home and the full screens: the off picture, the on picture
// reached through a short blue flash while connecting or connected, following the connection
// with an off-to-on animation (1600 ms on, 800 ms off) that reduced motion replaces with a jump.
// At rest and while the pictures cross-fade without the flash, the pictures are drawn from the
// decoded pictures themselves (image nodes of the scene graph, cropped to the item); only the
// frames that show the flash are painted, by a painted item made for them and dropped after: a
// painted item keeps a picture of its own size (and, repainted, a second one) for its life.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QQuickItem>
#include <QVariantAnimation>

namespace vantora::ui::theme {

// Tells the backgrounds below it whether a connection is up or being made, and which artwork
// form to use (the home frame places it around the home).
class AtmosphereBackgroundScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool connected MEMBER connected_ NOTIFY changed)
  Q_PROPERTY(bool connecting MEMBER connecting_ NOTIFY changed)
  Q_PROPERTY(bool isDesktop MEMBER desktop_ NOTIFY changed)

 public:
  explicit AtmosphereBackgroundScope(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  bool connected() const { return connected_; }
  bool connecting() const { return connecting_; }
  bool isDesktop() const { return desktop_; }
  // The nearest scope above `from`, or none.
  static AtmosphereBackgroundScope* MaybeOf(const QQuickItem* from);

 signals:
  // Whenever one of the three values differs from before.
  void changed();

 private:
  bool connected_ = false;
  bool connecting_ = false;
  bool desktop_ = true;
};

class AtmosphereTransitionBackground : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // The connection and the form: taken from the nearest AtmosphereBackgroundScope above the
  // background while there is one; set directly otherwise (both false, desktop, by default).
  Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY dependenciesChanged)
  Q_PROPERTY(bool connecting READ connecting WRITE setConnecting NOTIFY dependenciesChanged)
  // Desktop or phone pictures; a desktop program uses the desktop ones unless told otherwise.
  Q_PROPERTY(bool isDesktop READ isDesktop WRITE setIsDesktop NOTIFY dependenciesChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY dependenciesChanged)
  Q_PROPERTY(
      bool reducedMotion READ reducedMotion WRITE setReducedMotion NOTIFY dependenciesChanged)
  // Where the pictures are anchored when cropped, −1 to 1 on each axis (0, 0: centred).
  Q_PROPERTY(qreal alignmentX MEMBER align_x_ NOTIFY alignmentChanged)
  Q_PROPERTY(qreal alignmentY MEMBER align_y_ NOTIFY alignmentChanged)
  Q_PROPERTY(qreal flashIntensity READ flashIntensity NOTIFY frameChanged)
  Q_PROPERTY(QColor groundColor READ groundColor NOTIFY dependenciesChanged)

 public:
  static constexpr int kTurnOnMs = 1600;
  static constexpr int kTurnOffMs = 800;

  explicit AtmosphereTransitionBackground(QQuickItem* parent = nullptr);

  // Paints the whole frame of the present value into `painter`, over a space of the item's size:
  // what the scene graph nodes show, and the flash.
  void paint(QPainter* painter);

  bool connected() const { return connected_; }
  bool connecting() const { return connecting_; }
  bool isDesktop() const { return desktop_; }
  bool dark() const { return dark_; }
  bool reducedMotion() const { return reduced_motion_; }
  void setConnected(bool v) { Set(connected_, v); }
  void setConnecting(bool v) { Set(connecting_, v); }
  void setIsDesktop(bool v) { Set(desktop_, v); }
  void setDark(bool v) { Set(dark_, v); }
  void setReducedMotion(bool v) { Set(reduced_motion_, v); }

  qreal value() const { return value_; }
  bool running() const { return animation_.state() == QAbstractAnimation::Running; }
  qreal flashIntensity() const;
  QColor groundColor() const;

  // The background is placed: from now on it follows its dependencies. QML places it when the
  // component is complete; a test that makes the item by hand calls this itself.
  void Place();

 signals:
  void dependenciesChanged();
  void alignmentChanged();
  // Every change of the value, also each tick of the animation.
  void frameChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override;
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

 private:
  void Set(bool& field, bool value);
  // Finds the scope above and follows it.
  void AttachScope();
  void ReadScope();
  void Follow();
  // The background's size in device pixels, which chooses the pictures' size.
  QSizeF DeviceSpace() const;
  // Starts loading the pictures the present state shows.
  void Prefetch();
  void SetValue(double value);
  // Asks for the next frame: from the nodes, or from the painted item while the flash shows.
  void Redraw();
  bool ShowsFlash() const;
  // Runs from the current value to `target`, the full run lasting `full_ms`.
  void RunTo(double target, int full_ms);

  bool connected_ = false;
  bool connecting_ = false;
  bool desktop_ = true;
  bool dark_ = true;
  bool reduced_motion_ = false;
  qreal align_x_ = 0;
  qreal align_y_ = 0;

  QPointer<AtmosphereBackgroundScope> scope_;
  QMetaObject::Connection scope_connection_;
  bool placed_ = false;
  bool initialized_ = false;
  bool last_connected_ = false;
  bool last_connecting_ = false;
  double value_ = 0;
  QVariantAnimation animation_;
  // The painted item of the frames with the flash; none otherwise.
  QPointer<QQuickItem> flash_painter_;
};

}  // namespace vantora::ui::theme
