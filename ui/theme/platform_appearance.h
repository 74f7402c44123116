// What the desktop says about appearance: its light or dark colour-scheme preference and whether
// animations are wanted. Read from the desktop portal's settings over D-Bus when a portal answers,
// with the application palette as the fallback.
#pragma once

#include <QObject>
#include <QVariant>
#include <optional>

#include "ui/theme/app_theme_mode.h"

namespace vantora::ui::theme {

class PlatformAppearance : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY changed)

 public:
  explicit PlatformAppearance(QObject* parent = nullptr);

  // Asks the portal (asynchronously) and starts following its changes and palette changes.
  void Start();

  // Nothing while neither the portal nor the palette has told.
  std::optional<Brightness> brightness() const { return brightness_; }
  bool reducedMotion() const { return reduced_motion_; }

  // The portal's color-scheme value: 1 prefers dark, 2 prefers light, 0 (or anything else) has
  // no preference.
  static std::optional<Brightness> FromColorScheme(const QVariant& value);

  // Used by tests and by the palette fallback.
  void SetBrightness(std::optional<Brightness> brightness);
  void SetReducedMotion(bool reduced);

 signals:
  void changed();

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void ReadPortal(const QString& name_space, const QString& key);
  void ApplyPortalValue(const QString& name_space, const QString& key, const QVariant& value);
  void UsePalette();

  std::optional<Brightness> brightness_;
  bool reduced_motion_ = false;
  // A portal answer outranks the palette.
  bool portal_scheme_ = false;
};

}  // namespace vantora::ui::theme
