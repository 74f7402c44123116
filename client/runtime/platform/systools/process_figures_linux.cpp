/*
 * Reads a process's stat line under /proc and turns its tick and page counts into seconds and
 * bytes, leaving a figure absent when it cannot be read.
 */
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/platform/systools/process_figures.h"

namespace vantora::platform {
namespace {

// Accepts a field only if the whole of it is an unsigned number: "12" gives 12, while "", "-1" and
// "12x" give nothing.
std::optional<uint64_t> Count(const std::string& text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ProcessFigures ReadProcessFigures(ProcessId pid) {
  ProcessFigures figures;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // The name may hold blanks and parentheses: the fields are counted from the last ')'.
  const size_t close = text.rfind(')');
  // A process that has ended leaves the text empty, so it returns here with both figures absent.
  if (close == std::string::npos) return figures;
  std::istringstream rest(text.substr(close + 1));
  const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // From the state (field 3): utime is field 14, stime 15, rss 24.
  if (fields.size() < 22) return figures;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // The index is the field's number less 3: 14 becomes 11, 15 becomes 12 and 24 becomes 21.
  const std::optional<uint64_t> user = Count(fields[11]);
  const std::optional<uint64_t> kernel = Count(fields[12]);
  const std::optional<uint64_t> resident = Count(fields[21]);
  if (ticks > 0 && user && kernel) {
    // At 100 ticks a second, 250 user and 50 kernel ticks make 3.0 seconds.
    figures.cpu_seconds = static_cast<double>(*user + *kernel) / static_cast<double>(ticks);
  }
  if (page > 0 && resident) figures.working_set_bytes = *resident * static_cast<uint64_t>(page);
  return figures;
}

}  // namespace vantora::platform
