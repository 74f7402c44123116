#include "ui/theme/apps_theme_value.h"

#include "client/runtime/platform/registry/registry.h"

namespace vantora::ui::theme {

namespace {

// A DWORD value of the current user's key `path`.
std::optional<uint32_t> ReadUserDword(const char* path, const char* name) {
  auto key = platform::OpenKey(platform::Hive::kCurrentUser, path);
  if (!key) return std::nullopt;
  auto value = platform::QueryValue(*key, name, 8);
  // The value is already read; a failed close of a read-only key loses nothing.
  (void)platform::CloseKey(*key);
  if (!value || value->type != platform::kRegDword) return std::nullopt;
  auto dword = value->AsDword();
  if (!dword) return std::nullopt;
  return *dword;
}

}  // namespace

std::optional<uint32_t> ReadAppsUseLightTheme() {
  return ReadUserDword(kPersonalizeKey, kAppsUseLightTheme);
}

std::optional<uint32_t> ReadTextScaleFactor() {
  return ReadUserDword(kAccessibilityKey, kTextScaleFactor);
}

}  // namespace vantora::ui::theme
