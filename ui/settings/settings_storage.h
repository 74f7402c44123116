// Where client_settings.json lives and how it is read, replaced and deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::ui::settings {

inline constexpr char kSettingsFileName[] = "client_settings.json";
// Files larger than this are not settings documents; reading one gives nothing.
inline constexpr size_t kSettingsReadCap = 1 << 20;

class SettingsStorage {
 public:
  virtual ~SettingsStorage() = default;
  // The whole text, or nothing when the file is missing, unreadable or not UTF-8.
  virtual std::optional<std::string> Read() = 0;
  // Replaces the file's content with the text.
  virtual Status Write(std::string_view text) = 0;
  // Deletes the file when it exists; never fails.
  virtual void Clear() = 0;
};

class FileSettingsStorage : public SettingsStorage {
 public:
  explicit FileSettingsStorage(std::filesystem::path file) : file_(std::move(file)) {}

  // <base>/Vantora/client_settings.json, the base being the first absolute one of
  // %LOCALAPPDATA%, %APPDATA%, this platform's local application data folder and the temporary
  // folder; the folder is created when missing. When that fails, client_settings.json in the
  // current folder.
  static std::filesystem::path ResolveDefaultFile();

  std::optional<std::string> Read() override;
  // Atomic: a temporary file beside the target is written and flushed, then renamed over it,
  // so the old content stays whole until the new one is complete. The old file is never
  // deleted first.
  Status Write(std::string_view text) override;
  void Clear() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace vantora::ui::settings
