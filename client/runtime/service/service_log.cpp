/*
 * Formats the service's own log lines and appends its failures to the startup log through the open
 * data folder. The path overload opens and checks the folder, then hands over to the one that
 * writes. HostStartLine and LogSinceLastHostStart share one tag, so a change to it also changes
 * which lines of existing logs count as host starts.
 */
#include "client/runtime/service/service_log.h"

#include <cstdio>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/service/run_records.h"

namespace vantora::service {
namespace {

constexpr std::string_view kHostStartTag = " vantora_service_host_start pid=";

}  // namespace

void logServiceFailure(const std::filesystem::path& data_dir, std::string_view step,
                       const std::optional<Error>& error, Clock& clock) {
  if (!error || data_dir.empty()) return;
  // A folder that fails the data folder check is not written into by the service.
  Result<DataDir> folder = DataDir::Open(data_dir);
  if (!folder) return;
  logServiceFailure(*folder, step, error, clock);
}

void logServiceFailure(const DataDir& data_dir, std::string_view step,
                       const std::optional<Error>& error, Clock& clock) {
  if (!error || data_dir.empty()) return;
  Result<platform::FileHandle> log =
      platform::OpenInFolder(data_dir.handle(), kServiceStartupLogFile,
                             {.access = platform::FileAccess::kAppend,
                              .create = platform::FileCreate::kOpenOrCreate,
                              .never_block = true});
  if (!log) return;
  std::string line = timefmt::FormatRFC3339Local(clock.Now()) + " " + std::string(step) + ": " +
                     error->Text() + "\n";
  (void)platform::WriteFile(*log, line);
}

std::string PowerEventLine(WallTime now, uint8_t event) {
  // "0xff" and its terminator take 5 of the 8 bytes, so no event value is cut short.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", event);
  return timefmt::FormatRFC3339Local(now) + " power_event=" + hex + "\n";
}

std::string HostStartLine(WallTime now, int service_pid) {
  return timefmt::FormatRFC3339Local(now) + std::string(kHostStartTag) +
         std::to_string(service_pid) + "\n";
}

// Searches backwards for the tag and takes the first hit that forms a real start line. The result
// is a view into `log`, valid only as long as that text.
std::string_view LogSinceLastHostStart(std::string_view log) {
  size_t search_end = log.size();
  while (search_end > 0) {
    const size_t at = log.rfind(kHostStartTag, search_end - 1);
    if (at == std::string_view::npos) break;
    const size_t line_start = at == 0 ? 0 : log.rfind('\n', at - 1);
    const size_t begin = line_start == std::string_view::npos ? 0 : (at == 0 ? 0 : line_start + 1);
    // The tag counts only behind a time at the start of its own line.
    const bool starts_line = begin < at && log[begin] >= '0' && log[begin] <= '9' &&
                             log.substr(begin, at - begin).find(' ') == std::string_view::npos;
    if (starts_line) {
      // A start line without its newline has nothing after it, so the result is empty, not the
      // whole log.
      const size_t end = log.find('\n', at);
      return end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    }
    // The tag was only quoted inside another line. The next search must begin before this hit,
    // which also guarantees that the loop ends.
    search_end = at;
  }
  return log;
}

}  // namespace vantora::service
