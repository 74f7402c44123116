/*
 * Gives paths one spelling to compare by, measures regular files and formats download progress.
 * File system queries use error codes, so their failure becomes a fallback or an empty result.
 */
#include "ui/update/download_files.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace vantora::ui::update {
namespace {

std::string OneDecimalMebibytes(int64_t bytes) {
  char text[32];
  // 1048576 is 1024 × 1024: 13107200 bytes give "12.5".
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

std::string AbsolutePathKey(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  // Normalising works on the text alone: "a/../b" becomes "b" and links are not resolved. If no
  // absolute path can be had, the path as given is normalised instead.
  return (ec ? file : absolute).lexically_normal().string();
}

std::optional<int64_t> RegularFileLength(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(file, ec);
  // A missing file ends here too.
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

// A fraction of 0.999 gives 99, so 100 appears only at the full amount.
int ProgressPercent(double fraction) { return static_cast<int>(std::clamp(fraction * 100.0, 0.0, 100.0)); }

std::string ReceivedMebibytes(int64_t received, int64_t total) {
  if (total < 1) return OneDecimalMebibytes(received) + " МБ";
  return OneDecimalMebibytes(received) + " МБ / " + OneDecimalMebibytes(total) + " МБ";
}

}  // namespace vantora::ui::update
