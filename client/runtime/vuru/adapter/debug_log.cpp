#include "client/runtime/vuru/adapter/debug_log.h"

#include <mutex>
#include <string>
#include <utility>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::vuru {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path& LogFile() {
  static std::filesystem::path file;
  return file;
}

}  // namespace

void SetVuruDebugLogFile(std::filesystem::path file) {
  std::lock_guard lock(LogMutex());
  LogFile() = std::move(file);
}

void vuruLogDebug(std::string_view message) {
  std::string line = "[" + timefmt::FormatLocalMillis(Clock::System().Now()) + "] ";
  line.append(message);
  line += '\n';
  // One writer at a time, so lines of concurrent callers never interleave in the file.
  std::lock_guard lock(LogMutex());
  (void)platform::WriteAll(platform::StandardError(), line);
  if (LogFile().empty()) return;
  Result<platform::FileHandle> file =
      platform::OpenNoFollow(LogFile(), {.access = platform::FileAccess::kAppend,
                                         .create = platform::FileCreate::kOpenOrCreate,
                                         .never_block = true});
  if (!file) return;
  // A debug line is best effort: a full disk must not fail the cleanup that writes it.
  IgnoreError(platform::WriteFile(*file, line));
}

}  // namespace vantora::vuru
