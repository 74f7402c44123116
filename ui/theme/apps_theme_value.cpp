#include "ui/theme/apps_theme_value.h"

#include "client/runtime/platform/registry/registry.h"

namespace vantora::ui::theme {

std::optional<uint32_t> ReadAppsUseLightTheme() {
  auto key = platform::OpenKey(platform::Hive::kCurrentUser, kPersonalizeKey);
  if (!key) return std::nullopt;
  auto value = platform::QueryValue(*key, kAppsUseLightTheme, 8);
  // The value is already read; a failed close of a read-only key loses nothing.
  (void)platform::CloseKey(*key);
  if (!value || value->type != platform::kRegDword) return std::nullopt;
  auto dword = value->AsDword();
  if (!dword) return std::nullopt;
  return *dword;
}

}  // namespace vantora::ui::theme
