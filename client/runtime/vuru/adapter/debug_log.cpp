#include "client/runtime/vuru/adapter/debug_log.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/logging/log_cap.h"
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

// The checked data folder, open for the rest of the process (or until another is named), and
// its path for the texts of errors.
struct CheckedFolder {
  platform::FileHandle handle;
  std::filesystem::path path;
};

std::optional<CheckedFolder>& LogFolder() {
  static std::optional<CheckedFolder> folder;
  return folder;
}

// Cuts the file to its tail once it is past the bound the host log has, so connects and reconnect
// loops over months cannot fill the disk. Called with the log's lock held: nobody in this process
// appends meanwhile. A cap that fails is retried with the next line; the line itself is kept.
void CapDebugLog(const CheckedFolder& folder) {
  (void)logging::CapLogFileAt(fs::Folder{folder.handle.native(), folder.path}, kVuruDebugLogName,
                              logging::kLogCapMaxBytes, logging::kLogCapKeepBytes);
}

}  // namespace

void SetVuruDebugLogFolder(const std::filesystem::path& folder) {
  std::optional<CheckedFolder> checked;
  if (!folder.empty()) {
    // A folder that fails the check is not written into: the lines stay on standard error.
    if (Result<platform::FileHandle> opened = platform::EnsureServiceDataFolder(folder)) {
      checked.emplace(CheckedFolder{std::move(*opened), folder});
    }
  }
  std::lock_guard lock(LogMutex());
  LogFolder() = std::move(checked);
  // What earlier runs left is bounded before this one adds to it.
  if (LogFolder()) CapDebugLog(*LogFolder());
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
      platform::OpenInFolder(LogFolder()->handle, kVuruDebugLogName,
                             {.access = platform::FileAccess::kAppend,
                              .create = platform::FileCreate::kOpenOrCreate,
                              .never_block = true});
  if (!file) return;
  // A debug line is best effort: a full disk must not fail the cleanup that writes it.
  IgnoreError(platform::WriteFile(*file, line));
  Result<platform::FileInfo> info = platform::Info(*file);
  file->Reset();
  if (info && static_cast<int64_t>(info->size) > logging::kLogCapMaxBytes) {
    CapDebugLog(*LogFolder());
  }
}

}  // namespace vantora::vuru
