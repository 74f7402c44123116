// The window program from its entry to the end of its event loop: preview mode, the single
// instance and hand-off, the UI with its arguments, the main window and its placement.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QQmlEngine;

namespace vantora::ui::settings {
class SettingsService;
}
namespace vantora::ui::shell {
class App;
}
namespace vantora::ui::startup {
class VantoraApp;
struct StartupHooks;
}  // namespace vantora::ui::startup
namespace vantora::ui::update {
class WindowsUpdateController;
}

namespace vantora::window {

class HandoffServer;
class HostWindow;

inline constexpr char kTitle[] = "Vantora";
inline constexpr char kPreviewTitle[] = "Vantora Preview";
// How long a second instance waits for the first one to take its hand-off.
inline constexpr int kHandoffTimeoutMs = 5000;

// A running first instance: the UI, its window and, in normal mode, the hand-off server.
class ClientInstance {
 public:
  struct Options {
    std::vector<std::string> arguments;  // after the program name
    bool preview = false;
    QString handoff_socket;  // normal mode: where later starts reach this one
    // Tests give their own; otherwise the default settings file.
    std::unique_ptr<ui::settings::SettingsService> settings;
    // How the UI's pieces are made (the settings above win over the hooks' own); none: the
    // defaults of the start-up.
    std::shared_ptr<ui::startup::StartupHooks> hooks;
    // Makes the program's update controller unstarted; the program starts its checks after its
    // first frame, in either mode. None: the controller over the signed manifest, unless the
    // hooks above were given (tests that check for no updates).
    std::function<std::unique_ptr<ui::update::WindowsUpdateController>()> updates;
  };

  // Null when the window or its view cannot be created.
  static std::unique_ptr<ClientInstance> Start(Options options);
  ~ClientInstance();

  ui::shell::App* app() const;
  ui::startup::VantoraApp* root() const { return root_.get(); }
  HostWindow* window() const { return window_.get(); }
  const QStringList& uiArguments() const { return ui_arguments_; }

 private:
  ClientInstance() = default;

  QStringList ui_arguments_;
  // The view's engine: made before the UI and the window, gone after the window.
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<ui::startup::VantoraApp> root_;
  std::unique_ptr<HostWindow> window_;
  std::unique_ptr<HandoffServer> server_;
};

// The program's entry. Exit code 0, or 1 when the window cannot be created.
//
// With VANTORA_STARTUP_PROBE=<file> set, the program writes the wall-clock time of its first
// drawn frame (nanoseconds since the epoch) to the file and ends: the start-up benchmark's hook.
int RunClient(int argc, char** argv);

}  // namespace vantora::window
