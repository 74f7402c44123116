// What the system says about appearance: its light or dark preference, whether animations are
// wanted and the text scale the user asks of applications (the per-user text scale value, read
// at the start and at each activation of the application). The light or dark choice comes from the per-user "apps use the light theme" value (the
// one the window frame follows) when it can be read, else from the desktop portal's settings
// over D-Bus when a portal answers, else from the application palette.
#pragma once

#include <QObject>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>

#include "ui/theme/app_theme_mode.h"

namespace vantora::ui::theme {

class PlatformAppearance : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale NOTIFY changed)

 public:
  // Reads the system value, or nothing when it cannot be read.
  using SystemValueReader = std::function<std::optional<uint32_t>()>;

  // `read_system_value` defaults to ReadAppsUseLightTheme.
  explicit PlatformAppearance(QObject* parent = nullptr,
                              SystemValueReader read_system_value = nullptr);

  // Reads the system value, asks the portal (asynchronously) and starts following the portal's
  // changes, palette changes and activations of the application (when the system value is read
  // again).
  void Start();
  // Reads the system value and the text scale again.
  void Refresh();

  // Nothing while neither the portal nor the palette has told.
  std::optional<Brightness> brightness() const { return brightness_; }
  bool reducedMotion() const { return reduced_motion_; }
  // The system's text scale, unclamped: 1 when it is not set or cannot be read.
  double textScale() const { return text_scale_; }

  // The per-user text scale value (percent) as a scale; 1 for none or one that is not above 0.
  static double FromTextScaleFactor(std::optional<uint32_t> percent);

  // The portal's color-scheme value: 1 prefers dark, 2 prefers light, 0 (or anything else) has
  // no preference.
  static std::optional<Brightness> FromColorScheme(const QVariant& value);

  // The system value: 0 prefers dark, anything else light.
  static Brightness FromAppsUseLightTheme(uint32_t value);

  // The portal's answer (nothing for no preference); it counts while the system value is
  // unreadable.
  void SetPortalBrightness(std::optional<Brightness> brightness);
  void SetReducedMotion(bool reduced);

 signals:
  void changed();

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void ReadPortal(const QString& name_space, const QString& key);
  void ApplyPortalValue(const QString& name_space, const QString& key, const QVariant& value);
  void UsePalette();
  // Settles the brightness from the three sources; tells of a change and answers whether there
  // was one.
  bool Resolve();

  SystemValueReader read_system_value_;
  std::optional<Brightness> brightness_;
  // The three sources, in the order they count.
  std::optional<Brightness> system_;
  std::optional<Brightness> portal_;
  std::optional<Brightness> palette_;
  bool reduced_motion_ = false;
  double text_scale_ = 1;
};

}  // namespace vantora::ui::theme
