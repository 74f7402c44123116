// The settings screen's start-at-logon switch over the client's autostart manager.
#pragma once

#include "ui/autostart/autostart_manager.h"
#include "ui/settings_screen/settings_screen_ports.h"

namespace vantora::ui::startup {

class ManagerAutostartSwitch final : public settings_screen::AutostartSwitch {
 public:
  // Not owned; outlives the switch.
  explicit ManagerAutostartSwitch(autostart::AutostartManager* manager) : manager_(manager) {}

  std::expected<bool, QString> isEnabled() override { return manager_->isEnabled(); }
  std::expected<void, QString> setEnabled(bool enabled) override {
    Status done = manager_->setEnabled(enabled);
    if (!done) return std::unexpected(QString::fromStdString(done.error().Text()));
    return {};
  }

 private:
  autostart::AutostartManager* manager_;
};

}  // namespace vantora::ui::startup
