/*
 * Creates the settings screen on the first open, keeps it for later ones and then asks for the
 * page to be shown.
 */
#include "ui/settings_screen/settings_page_launcher.h"

namespace vantora::ui::settings_screen {

SettingsPageLauncher::SettingsPageLauncher(
    std::function<std::unique_ptr<SettingsScreenController>()> make, std::function<void()> show,
    QObject* parent)
    : QObject(parent), make_(std::move(make)), show_(std::move(show)) {}

SettingsPageLauncher::~SettingsPageLauncher() = default;

void SettingsPageLauncher::open() {
  if (!controller_) {
    controller_ = make_();
    // A null result is not kept, so the next open tries again.
    if (!controller_) return;
    emit controllerChanged();
  }
  if (show_) show_();
}

}  // namespace vantora::ui::settings_screen
