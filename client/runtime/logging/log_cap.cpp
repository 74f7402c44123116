#include "client/runtime/logging/log_cap.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::logging {
namespace {

using fs::Folder;
using fs::Path;

constexpr size_t kReadChunk = 64 * 1024;
// The marker line is far shorter; a side file longer than the tail and this is not ours.
constexpr size_t kMarkerRoom = 256;

Error NotRegular(const Path& path) {
  return Error::WithText(std::string(kLogNotRegularFile),
                         fmt::format("cap log {}: not a regular file", path.native()));
}

// An open file closed through the file operation table.
class OpenFile {
 public:
  OpenFile(fs::NativeHandle handle, Path path) : handle_(handle), path_(std::move(path)) {}
  ~OpenFile() {
    if (handle_ != fs::kNoHandle) (void)fs::Ops().close(handle_, path_);
  }
  OpenFile(OpenFile&& other) noexcept
      : handle_(std::exchange(other.handle_, fs::kNoHandle)), path_(std::move(other.path_)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  fs::NativeHandle handle() const { return handle_; }
  const Path& path() const { return path_; }
  Status Close() { return fs::Ops().close(std::exchange(handle_, fs::kNoHandle), path_); }

 private:
  fs::NativeHandle handle_;
  Path path_;
};

// Reads from `offset` to the end, or to `limit` bytes when that comes first.
Result<std::string> ReadFrom(const OpenFile& file, int64_t offset, size_t limit) {
  if (Status s =
          platform::SeekFile(platform::HandleRef(file.handle()), static_cast<uint64_t>(offset));
      !s) {
    return Error::Context("seek " + file.path().native(), s.error());
  }
  std::string data;
  std::vector<uint8_t> buf(kReadChunk);
  while (data.size() < limit) {
    const size_t want = std::min(buf.size(), limit - data.size());
    auto n = fs::Ops().read(file.handle(), std::span<uint8_t>(buf.data(), want), file.path());
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return data;
}

Status Write(const OpenFile& file, std::string_view bytes) {
  return fs::Ops().write(
      file.handle(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      file.path());
}

// Empties the log and writes `content` into it, in place.
Status Rewrite(const OpenFile& log, std::string_view content) {
  fs::FileOps& ops = fs::Ops();
  if (Status s = ops.truncate(log.handle(), 0, log.path()); !s) return s;
  // The log is open for appending: the write lands at its end, which is now its start, and a
  // writer that appended meanwhile is not overwritten.
  if (Status s = Write(log, content); !s) return s;
  return ops.flush(log.handle(), log.path());
}

Result<platform::FileInfo> Stat(const OpenFile& file) {
  Result<platform::FileInfo> info = platform::Info(platform::HandleRef(file.handle()));
  if (!info) return Error::Context("stat " + file.path().native(), info.error());
  return info;
}

Result<std::optional<OpenFile>> OpenLog(const Folder& dir, const Path& name) {
  auto opened = fs::OpenAt(dir, name, fs::OpenFor::kAppendNoLink);
  if (!opened) {
    if (fs::IsNotFound(opened.error())) return std::optional<OpenFile>();
    return opened.error();
  }
  return std::optional<OpenFile>(std::in_place, *opened, dir.Name(name));
}

// Finishes a cut that failed after the truncation, from its side file. Anything at the side
// file's name that this process did not make (another owner, other readers, more links, not a
// regular file) is removed unread.
Status RestoreUnfinishedCut(const Folder& dir, const Path& name, const Path& side,
                            int64_t max_bytes, int64_t keep_bytes) {
  fs::FileOps& ops = fs::Ops();
  auto side_opened = fs::OpenAt(dir, side, fs::OpenFor::kReadNoLink);
  if (!side_opened) {
    if (fs::IsNotFound(side_opened.error())) return OkStatus();
    return fs::RemoveFileAt(dir, side, true);
  }
  OpenFile side_file(*side_opened, dir.Name(side));
  auto side_stat = Stat(side_file);
  if (!side_stat) return side_stat.error();
  const size_t side_cap = static_cast<size_t>(std::max<int64_t>(keep_bytes, 0)) + kMarkerRoom;
  if (side_stat->type != platform::FileType::kRegular || !side_stat->owned_by_caller ||
      side_stat->links != 1 || side_stat->open_to_others || side_stat->size > side_cap) {
    // Only read from: a failed close loses nothing.
    (void)side_file.Close();
    return fs::RemoveFileAt(dir, side, true);
  }
  auto cut = ReadFrom(side_file, 0, side_cap);
  if (!cut) return cut.error();
  // Only read from: a failed close loses nothing.
  (void)side_file.Close();

  auto log = OpenLog(dir, name);
  if (!log) return log.error();
  if (*log) {
    auto log_stat = Stat(**log);
    if (!log_stat) return log_stat.error();
    if (log_stat->type != platform::FileType::kRegular) return NotRegular((*log)->path());
    const int64_t size = static_cast<int64_t>(log_stat->size);
    if (size <= max_bytes) {
      auto current = ReadFrom(**log, 0, static_cast<size_t>(size));
      if (!current) return current.error();
      if (current->starts_with(*cut)) {
        // The cut was complete; only the side file was left.
      } else if (cut->starts_with(*current)) {
        // Truncated, then written only in part.
        if (Status s = Write(**log, std::string_view(*cut).substr(current->size())); !s) return s;
        if (Status s = ops.flush((*log)->handle(), (*log)->path()); !s) return s;
      } else {
        // Lines were appended after the truncation: they follow the restored tail.
        if (Status s = Rewrite(**log, *cut + *current); !s) return s;
      }
    }
    // A log still over the limit was never truncated: the cut below starts afresh.
    if (Status closed = (*log)->Close(); !closed) return closed;
  }
  if (Status s = fs::RemoveFileAt(dir, side, true); !s) return s;
  return fs::SyncFolder(dir);
}

// The side file, complete and flushed before the log is touched.
Status WriteSideFile(const Folder& dir, const Path& side, std::string_view content) {
  fs::FileOps& ops = fs::Ops();
  auto created = fs::OpenAt(dir, side, fs::OpenFor::kCreateNewPrivate);
  if (!created) return created.error();
  OpenFile file(*created, dir.Name(side));
  Status s = ops.set_sharing(file.handle(), fs::FileSharing::kOwnerOnly, file.path());
  if (s) s = Write(file, content);
  if (s) s = ops.flush(file.handle(), file.path());
  Status closed = file.Close();
  if (s) s = closed;
  if (s) s = fs::SyncFolder(dir);
  // Best effort: the error in `s` is what the caller learns.
  if (!s) (void)fs::RemoveFileAt(dir, side, true);
  return s;
}

}  // namespace

Status CapLogFileAt(const Folder& dir, const Path& name, int64_t max_bytes, int64_t keep_bytes) {
  const Path side = name.native() + std::string(kLogCutSuffix);
  if (Status s = RestoreUnfinishedCut(dir, name, side, max_bytes, keep_bytes); !s) return s;

  // The size by name first, so a log within the limit is never opened for writing.
  Result<platform::FileInfo> named =
      platform::InfoInFolder(platform::HandleRef(dir.handle), name.native(), true);
  if (!named) {
    if (fs::IsNotFound(named.error())) return OkStatus();
    return Error::Context("stat " + dir.Name(name).native(), named.error());
  }
  if (static_cast<int64_t>(named->size) <= max_bytes) return OkStatus();

  auto opened = OpenLog(dir, name);
  if (!opened) return opened.error();
  if (!*opened) return OkStatus();
  OpenFile& log = **opened;
  auto log_stat = Stat(log);
  if (!log_stat) return log_stat.error();
  if (log_stat->type != platform::FileType::kRegular) return NotRegular(log.path());
  const int64_t size = static_cast<int64_t>(log_stat->size);
  if (size <= max_bytes) return log.Close();

  const int64_t offset = std::max<int64_t>(keep_bytes < 0 ? size : size - keep_bytes, 0);
  auto tail = ReadFrom(log, offset, static_cast<size_t>(size - offset));
  if (!tail) return tail.error();
  // Start the kept text at a line start, unless the only line feed ends the tail (then the
  // tail is one whole line already, or there is nothing better to keep).
  const size_t lf = tail->find('\n');
  if (lf != std::string::npos && lf + 1 < tail->size()) tail->erase(0, lf + 1);
  std::string content = fmt::format("[{}] [... truncated {} earlier log bytes ...]\n",
                                    timefmt::FormatLocalMillis(Clock::System().Now()), offset);
  content += *tail;

  if (Status s = WriteSideFile(dir, side, content); !s) return s;
  // From here a failure leaves the side file for the next call to restore from.
  if (Status s = Rewrite(log, content); !s) return s;
  if (Status s = log.Close(); !s) return s;
  if (Status s = fs::RemoveFileAt(dir, side, true); !s) return s;
  return fs::SyncFolder(dir);
}

Status CapLogFile(const Path& path, int64_t max_bytes, int64_t keep_bytes) {
  const Path parent = path.has_parent_path() ? path.parent_path() : Path(".");
  auto opened = fs::Open(parent, fs::OpenFor::kFolder);
  if (!opened) {
    if (fs::IsNotFound(opened.error())) return OkStatus();
    return opened.error();
  }
  const Folder dir{*opened, parent};
  Status capped = CapLogFileAt(dir, path.filename(), max_bytes, keep_bytes);
  Status closed = fs::Ops().close(dir.handle, parent);
  if (!capped) return capped;
  return closed;
}

}  // namespace vantora::logging
