#include "ui/theme/theme_controller.h"

#include "ui/settings/settings_service.h"
#include "ui/theme/platform_appearance.h"

namespace vantora::ui::theme {

ThemeController::ThemeController(settings::SettingsService* settings, PlatformAppearance* platform,
                                 QString font_family, QObject* parent)
    : QObject(parent),
      settings_(settings),
      platform_(platform),
      font_family_(std::move(font_family)) {
  connect(settings_, &settings::SettingsService::changed, this, &ThemeController::Recompute);
  connect(platform_, &PlatformAppearance::changed, this, &ThemeController::Recompute);
  brightness_ = ResolveThemeMode(platform_->brightness(), settings_->settings().theme_mode());
}

bool ThemeController::reducedMotion() const { return platform_->reducedMotion(); }

void ThemeController::toggle() { settings_->SetThemeMode(dark() ? "light" : "dark"); }

void ThemeController::Recompute() {
  // Reduced motion may have changed even when the brightness did not.
  brightness_ = ResolveThemeMode(platform_->brightness(), settings_->settings().theme_mode());
  emit changed();
}

}  // namespace vantora::ui::theme
