/*
 * Switches the client's start with Windows on and off through a registry store and judges the
 * result by what the registry then holds. The command line is fixed at construction; enabling
 * writes it and later compares against it. Both switches write, re-read the two cached answers and
 * only then check, so the cache is current even when an error is returned. The store must outlive
 * the manager.
 */
#include "ui/autostart/autostart_manager.h"

#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::ui::autostart {
namespace {

std::string RunningClientExecutable() {
  auto self = platform::SelfExecutablePath();
  return self ? self->string() : std::string();
}

}  // namespace

// The quotes keep a path with spaces together as one argument.
std::string AutostartCommand(const std::string& executable) {
  return "\"" + executable + "\" --minimized";
}

WindowsAutostartManager::WindowsAutostartManager(RegistryStore* store, std::string executable)
    : store_(store),
      command_(AutostartCommand(executable.empty() ? RunningClientExecutable() : executable)) {}

// A change made outside this instance stays unseen until the next enable() or disable().
bool WindowsAutostartManager::isEnabled() {
  if (!enabled_) enabled_ = ReadEnabled();
  return *enabled_;
}

bool WindowsAutostartManager::isConfigured() {
  if (!configured_) configured_ = ReadConfigured();
  return *configured_;
}

Status WindowsAutostartManager::enable() {
  store_->setString(kRunKey, kRunValueName, command_);
  store_->setDword(kClientKey, kConfiguredValueName, 1);
  enabled_ = ReadEnabled();
  configured_ = ReadConfigured();
  if (store_->getString(kRunKey, kRunValueName) != command_ || !*configured_) {
    return Error::WithText(kAutostartWriteFailed, "the autostart entry could not be written");
  }
  if (!*enabled_) {
    return Error::WithText(kAutostartOffInWindows,
                           "the start-up entry is switched off in the Windows settings");
  }
  return OkStatus();
}

Status WindowsAutostartManager::disable() {
  store_->deleteValue(kRunKey, kRunValueName);
  store_->setDword(kClientKey, kConfiguredValueName, 1);
  enabled_ = ReadEnabled();
  configured_ = ReadConfigured();
  // Checks the value itself, not enabled_, which is also false when a remaining entry is switched
  // off in Windows.
  if (store_->getString(kRunKey, kRunValueName).has_value() || !*configured_) {
    return Error::WithText(kAutostartWriteFailed, "the autostart entry could not be removed");
  }
  return OkStatus();
}

bool WindowsAutostartManager::ReadEnabled() {
  std::optional<std::string> run = store_->getString(kRunKey, kRunValueName);
  if (!run || run->empty()) return false;
  // Windows keeps the user's switch in the first byte: its lowest bit set means off.
  std::optional<std::vector<uint8_t>> approved =
      store_->getBinary(kStartupApprovedKey, kRunValueName);
  // A first byte of 3 gives 3 & 1 = 1, off; 2 gives 0, on. A missing or empty value counts as on.
  return !(approved && !approved->empty() && ((*approved)[0] & 1) != 0);
}

bool WindowsAutostartManager::ReadConfigured() {
  // Only presence counts: a stored 0 also means configured.
  return store_->getDword(kClientKey, kConfiguredValueName).has_value();
}

}  // namespace vantora::ui::autostart
