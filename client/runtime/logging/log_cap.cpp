#include "client/runtime/logging/log_cap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/timefmt/timefmt.h"

namespace vantora::logging {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

Error NotRegular(const std::filesystem::path& path) {
  return Error::WithText(std::string(kLogNotRegularFile),
                         fmt::format("cap log {}: not a regular file", path.native()));
}

// Reads from the open log at `offset` to its end.
Result<std::string> ReadFrom(int fd, int64_t offset, const std::filesystem::path& path) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return fs::ErrnoError(errno, "seek", path);
  std::string data;
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    auto n = fs::Ops().read(fd, buf, path);
    if (!n) return n.error();
    if (*n == 0) return data;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Where the kept tail starts in the old file, the tail itself and the log's permission bits.
struct Cut {
  int64_t offset = 0;
  std::string tail;
  mode_t mode = 0600;
};

// Reads the size again from the open log; nothing when it is now within the limit.
Result<std::optional<Cut>> ReadTail(int fd, const std::filesystem::path& path, int64_t max_bytes,
                                    int64_t keep_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fs::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  const int64_t size = st.st_size;
  if (size <= max_bytes) return std::optional<Cut>();
  Cut cut;
  cut.mode = st.st_mode & 07777;
  cut.offset = keep_bytes < 0 ? size : size - keep_bytes;
  if (cut.offset < 0) cut.offset = 0;
  auto tail = ReadFrom(fd, cut.offset, path);
  if (!tail) return tail.error();
  cut.tail = std::move(*tail);
  // Start the kept text at a line start, unless the only line feed ends the tail (then the
  // tail is one whole line already, or there is nothing better to keep).
  const size_t lf = cut.tail.find('\n');
  if (lf != std::string::npos && lf + 1 < cut.tail.size()) cut.tail.erase(0, lf + 1);
  return std::optional<Cut>(std::move(cut));
}

}  // namespace

Status CapLogFile(const std::filesystem::path& path, int64_t max_bytes, int64_t keep_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const Error err = fs::ErrnoError(errno, "stat", path);
    if (fs::IsNotFound(err)) return OkStatus();
    return err;
  }
  if (st.st_size <= max_bytes) return OkStatus();

  // Renaming over a symbolic link would replace the link, not cut its target: refuse it.
  auto fd = fs::Ops().open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return fd.error();
  auto cut = ReadTail(*fd, path, max_bytes, keep_bytes);
  Status closed = fs::Ops().close(*fd, path);
  if (!cut) return cut.error();
  if (!closed) return closed.error();
  if (!cut->has_value()) return OkStatus();

  std::string content =
      fmt::format("[{}] [... truncated {} earlier log bytes ...]\n",
                  timefmt::FormatLocalMillis(Clock::System().Now()), (*cut)->offset);
  content += (*cut)->tail;
  return fs::WriteFileAtomic(path, content, (*cut)->mode);
}

}  // namespace vantora::logging
