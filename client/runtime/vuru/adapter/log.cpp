/*
 * Formats a debug line, writes it to standard error and then, if a file is set, appends it there,
 * with one mutex guarding both the path and the append.
 */
#include "client/runtime/vuru/adapter/log.h"

#include <mutex>
#include <utility>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::vuru {
namespace {

// A function-local static is initialised on first use, so logging also works during the start-up
// of other static objects.
std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path& DebugFile() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

std::string vuruDebugLine(WallTime now, std::string_view message) {
  std::string line = "[" + timefmt::FormatLocalMillis(now) + "] ";
  line += message;
  line += '\n';
  return line;
}

void SetVuruDebugLogFile(std::filesystem::path path) {
  std::lock_guard lock(FileMutex());
  DebugFile() = std::move(path);
}

void vuruLogDebug(std::string_view message) {
  const std::string line = vuruDebugLine(Clock::System().Now(), message);
  // Debug lines are best effort: nothing a caller could do about a full disk.
  (void)platform::WriteAll(platform::StandardError(), line);
  // Held through open and write, so the path cannot change midway and lines from several threads
  // reach the file one after another.
  std::lock_guard lock(FileMutex());
  if (DebugFile().empty()) return;
  Result<platform::FileHandle> file = platform::OpenNoFollow(
      DebugFile(),
      {.access = platform::FileAccess::kAppend, .create = platform::FileCreate::kOpenOrCreate});
  if (!file) return;
  IgnoreError(platform::WriteFile(file->native(), line));  // best effort, as above
}

}  // namespace vantora::vuru
