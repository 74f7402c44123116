// The settings page the advanced home's connection options push over the window: a settings
// screen of its own (not the shell's destination), made the first time the page opens and kept
// after, so that a change still being stored or sent to the host when the page closes finishes.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <functional>
#include <memory>

#include "ui/settings_screen/settings_screen_controller.h"

namespace vantora::ui::settings_screen {

class SettingsPageLauncher : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window program makes the settings page's launcher.")
  // The page's screen; null until the page first opens.
  Q_PROPERTY(vantora::ui::settings_screen::SettingsScreenController* controller READ controller
                 NOTIFY controllerChanged)

 public:
  // `make` gives the page's screen; `show` pushes the page that shows it.
  SettingsPageLauncher(std::function<std::unique_ptr<SettingsScreenController>()> make,
                       std::function<void()> show, QObject* parent = nullptr);
  ~SettingsPageLauncher() override;

  SettingsScreenController* controller() const { return controller_.get(); }

  // Makes the page's screen the first time, then pushes the page.
  Q_INVOKABLE void open();

 signals:
  void controllerChanged();

 private:
  std::function<std::unique_ptr<SettingsScreenController>()> make_;
  std::function<void()> show_;
  std::unique_ptr<SettingsScreenController> controller_;
};

}  // namespace vantora::ui::settings_screen
