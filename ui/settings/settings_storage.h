// Where client_settings.json lives and how it is read, replaced and deleted.
#pragma once

#include <filesystem>
#include <memory>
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

  // <base>/Vantora/client_settings.json, the base being the first of the user's application
  // data folders (platform::UserAppDataFolders: %LOCALAPPDATA%, %APPDATA%, this platform's
  // local application data folder); the base and its Vantora folder are checked as the
  // account's own and made when missing (platform::UserFolderIn). A folder that fails the
  // check is the error: the settings are never kept where another account could reach them.
  static Result<std::filesystem::path> ResolveDefaultFile();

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

// The storage of a service whose settings file could not be placed: the settings live in
// memory, and every load and save says why ("SettingsService.load error: ..." on the debug
// output, and the save's error).
class UnplacedSettingsStorage : public SettingsStorage {
 public:
  explicit UnplacedSettingsStorage(Error why) : why_(std::move(why)) {}
  std::optional<std::string> Read() override;
  Status Write(std::string_view text) override;
  void Clear() override {}

 private:
  Error why_;
};

// The storage at the default file, or the unplaced one with the reason.
std::unique_ptr<SettingsStorage> DefaultSettingsStorage();

}  // namespace vantora::ui::settings
