#include "ui/support/log_tail.h"

#include <string_view>

#include "client/runtime/internal/fs/read.h"

namespace vantora::ui::support {

Result<QString> ReadLogTail(const std::filesystem::path& path, size_t max) {
  Result<fs::TailRead> read = fs::ReadTail(path, max);
  if (!read) return read.error();
  std::string_view text = read->data;
  if (read->cut) {
    // The first line was cut where the read began: it starts after its line feed.
    const size_t end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace vantora::ui::support
