// Starting the client with the user's Windows session: the per-user Run value that starts the
// window program hidden, the marker that autostart has been decided once, and the entry's
// switch in the system's list of start-up applications, which only the user changes.
#pragma once

#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "ui/autostart/registry_store.h"

namespace vantora::ui::autostart {

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kStartupApprovedKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr char kRunValueName[] = "Vantora";
inline constexpr char kClientKey[] = "Software\\Vantora";
inline constexpr char kConfiguredValueName[] = "AutostartConfigured";

// The Run value was not what was written, or the marker is missing, after a switch.
inline constexpr char kAutostartWriteFailed[] = "autostart_write_failed";
// The Run value is in place, but the user switched the entry off in Windows.
inline constexpr char kAutostartOffInWindows[] = "autostart_off_in_windows";

// `"<executable>" --minimized`.
std::string AutostartCommand(const std::string& executable);

class AutostartManager {
 public:
  virtual ~AutostartManager() = default;
  // Whether the client starts with Windows.
  virtual bool isEnabled() = 0;
  // Whether autostart has been switched on or off by this client once.
  virtual bool isConfigured() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  Status setEnabled(bool enabled) { return enabled ? enable() : disable(); }
};

// Each instance caches its answers: filled by the first question, then replaced by what a
// switch reads back from the registry, so the cache never claims a state the registry lacks.
class WindowsAutostartManager : public AutostartManager {
 public:
  // The store is not owned. An empty `executable` means the running program.
  explicit WindowsAutostartManager(RegistryStore* store, std::string executable = {});

  bool isEnabled() override;
  bool isConfigured() override;
  // Writes the Run value and the marker, then reads both back: kAutostartWriteFailed when
  // either is not in place, kAutostartOffInWindows when the entry stays switched off.
  Status enable() override;
  // Removes the Run value and writes the marker, then reads both back.
  Status disable() override;

  const std::string& command() const { return command_; }

 private:
  bool ReadEnabled();
  bool ReadConfigured();

  RegistryStore* store_;
  std::string command_;
  std::optional<bool> enabled_;
  std::optional<bool> configured_;
};

}  // namespace vantora::ui::autostart
