/*
 * Works out whether the desktop is dark or light, how large its text is and whether motion should
 * be reduced. Brightness has three sources, each kept in its own field: the system value, the
 * D-Bus settings portal and the application's palette. Resolve() picks among them and emits
 * changed() only when the result differs. Start() reads the local sources at once and asks the
 * portal asynchronously; later updates come from the portal's signal and from application events.
 */
#include "ui/theme/platform_appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include "ui/theme/apps_theme_value.h"

namespace vantora::ui::theme {
namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
constexpr char kGnomeInterface[] = "org.gnome.desktop.interface";
constexpr char kEnableAnimations[] = "enable-animations";
// A portal that does not answer in this time is treated as absent.
constexpr int kPortalTimeoutMs = 1000;

// The portal wraps values in one or two variant layers.
QVariant Unwrap(QVariant value) {
  // The limit of three rounds bounds the loop; a value that is not wrapped comes back unchanged.
  for (int i = 0; i < 3 && value.canConvert<QDBusVariant>(); ++i) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

// Receives the portal's change signal (D-Bus signals reach only slots) and passes it on.
class PortalListener : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void(const QString&, const QString&, const QVariant&)>;
  PortalListener(Callback callback, QObject* parent)
      : QObject(parent), callback_(std::move(callback)) {}

 public slots:
  void OnSettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value) {
    // Removes the outer D-Bus layer only; the handlers unwrap what may remain.
    callback_(name_space, key, value.variant());
  }

 private:
  Callback callback_;
};

}  // namespace

PlatformAppearance::PlatformAppearance(QObject* parent, SystemValueReader read_system_value)
    : QObject(parent), read_system_value_(std::move(read_system_value)) {
  // Lets a caller supply its own reader; an empty one falls back to the real system value.
  if (!read_system_value_) read_system_value_ = ReadAppsUseLightTheme;
}

Brightness PlatformAppearance::FromAppsUseLightTheme(uint32_t value) {
  return value == 0 ? Brightness::kDark : Brightness::kLight;
}

double PlatformAppearance::FromTextScaleFactor(std::optional<uint32_t> percent) {
  // A missing or zero percentage means normal size; 125 gives 1.25.
  return percent && *percent > 0 ? *percent / 100.0 : 1.0;
}

void PlatformAppearance::Refresh() {
  std::optional<uint32_t> value = read_system_value_();
  system_ = value ? std::optional(FromAppsUseLightTheme(*value)) : std::nullopt;
  const double scale = FromTextScaleFactor(ReadTextScaleFactor());
  // Compared before the new scale is stored, and stored before Resolve(), so a slot called from
  // there already sees both new values.
  const bool scale_changed = scale != text_scale_;
  text_scale_ = scale;
  // Resolve() has already emitted when the brightness changed, so a refresh that alters both sends
  // one signal.
  if (!Resolve() && scale_changed) emit changed();
}

bool PlatformAppearance::Resolve() {
  // The first source that has a value wins: system, then portal, then palette.
  std::optional<Brightness> b = system_ ? system_ : portal_ ? portal_ : palette_;
  if (b == brightness_) return false;
  brightness_ = b;
  emit changed();
  return true;
}

std::optional<Brightness> PlatformAppearance::FromColorScheme(const QVariant& value) {
  bool ok = false;
  uint scheme = Unwrap(value).toUInt(&ok);
  if (!ok) return std::nullopt;
  // 1 asks for dark and 2 for light; other numbers state no preference, and the empty result lets
  // the next source decide.
  if (scheme == 1) return Brightness::kDark;
  if (scheme == 2) return Brightness::kLight;
  return std::nullopt;
}

void PlatformAppearance::Start() {
  // The palette comes first so there is an answer before the portal replies, or if it never does.
  UsePalette();
  Refresh();
  if (auto* app = QGuiApplication::instance()) app->installEventFilter(this);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto* listener = new PortalListener(
      [this](const QString& name_space, const QString& key, const QVariant& value) {
        ApplyPortalValue(name_space, key, value);
      },
      this);
  // Subscribed before the first reads, so a change made in between is not lost. The slot is
  // matched by its text, so the types here must stay in step with OnSettingChanged.
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", listener,
              SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
  ReadPortal(kAppearance, kColorScheme);
  ReadPortal(kGnomeInterface, kEnableAnimations);
}

void PlatformAppearance::ReadPortal(const QString& name_space, const QString& key) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
  call << name_space << key;
  auto* watcher = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(call, kPortalTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, name_space, key] {
    QDBusPendingReply<QVariant> reply = *watcher;
    // An error or a timeout changes nothing, and the values found so far stay.
    if (!reply.isError()) ApplyPortalValue(name_space, key, reply.value());
    // Deleted later because this runs inside the watcher's own signal.
    watcher->deleteLater();
  });
}

// Shared by the first reads and the change signal; other settings are ignored.
void PlatformAppearance::ApplyPortalValue(const QString& name_space, const QString& key,
                                          const QVariant& value) {
  if (name_space == kAppearance && key == kColorScheme) {
    SetPortalBrightness(FromColorScheme(value));
  } else if (name_space == kGnomeInterface && key == kEnableAnimations) {
    QVariant v = Unwrap(value);
    // The meaning is inverted: animations off is reduced motion on. A value that is not a bool is
    // skipped.
    if (v.typeId() == QMetaType::Bool) SetReducedMotion(!v.toBool());
  }
}

bool PlatformAppearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QGuiApplication::instance()) {
    if (event->type() == QEvent::ApplicationPaletteChange) {
      UsePalette();
      // A theme change of the system usually changes the palette as well.
      Refresh();
    } else if (event->type() == QEvent::ApplicationStateChange &&
               QGuiApplication::applicationState() == Qt::ApplicationActive) {
      // Becoming active again is the moment to pick up settings changed while another window was
      // in use.
      Refresh();
    }
  }
  return QObject::eventFilter(watched, event);
}

void PlatformAppearance::UsePalette() {
  if (QGuiApplication::instance() == nullptr) return;
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  // Lightness runs from 0 to 255, so the split is at the middle: a window colour of #1B2030 has
  // (27 + 48) / 2 = 37 and counts as dark.
  palette_ = window.lightness() < 128 ? Brightness::kDark : Brightness::kLight;
  Resolve();
}

void PlatformAppearance::SetPortalBrightness(std::optional<Brightness> brightness) {
  // An empty value withdraws the portal's say, and the palette decides again if there is no system
  // value.
  portal_ = brightness;
  Resolve();
}

void PlatformAppearance::SetReducedMotion(bool reduced) {
  if (reduced == reduced_motion_) return;
  reduced_motion_ = reduced;
  emit changed();
}

}  // namespace vantora::ui::theme

#include "platform_appearance.moc"
