#include "client/runtime/vuru/adapter/debug_log.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::vuru {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

// The checked data folder, open for the rest of the process (or until another is named).
std::optional<platform::FileHandle>& LogFolder() {
  static std::optional<platform::FileHandle> folder;
  return folder;
}

}  // namespace

void SetVuruDebugLogFolder(const std::filesystem::path& folder) {
  std::optional<platform::FileHandle> checked;
  if (!folder.empty()) {
    // A folder that fails the check is not written into: the lines stay on standard error.
    if (Result<platform::FileHandle> opened = platform::EnsureServiceDataFolder(folder)) {
      checked.emplace(std::move(*opened));
    }
  }
  std::lock_guard lock(LogMutex());
  LogFolder() = std::move(checked);
}

void vuruLogDebug(std::string_view message) {
  std::string line = "[" + timefmt::FormatLocalMillis(Clock::System().Now()) + "] ";
  line.append(message);
  line += '\n';
  // One writer at a time, so lines of concurrent callers never interleave in the file.
  std::lock_guard lock(LogMutex());
  (void)platform::WriteAll(platform::StandardError(), line);
  if (!LogFolder()) return;
  Result<platform::FileHandle> file =
      platform::OpenInFolder(*LogFolder(), kVuruDebugLogName,
                             {.access = platform::FileAccess::kAppend,
                              .create = platform::FileCreate::kOpenOrCreate,
                              .never_block = true});
  if (!file) return;
  // A debug line is best effort: a full disk must not fail the cleanup that writes it.
  IgnoreError(platform::WriteFile(*file, line));
}

}  // namespace vantora::vuru
