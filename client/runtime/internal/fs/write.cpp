#include "client/runtime/internal/fs/write.h"

#include <fcntl.h>

#include <cstdint>
#include <span>
#include <string>

#include "client/runtime/internal/fs/atomic_replace.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"

namespace vantora::fs {
namespace {

// Enough for name collisions between concurrent writers to never exhaust it in practice.
constexpr int kTempNameTries = 100;

Error InvalidArgument(std::string text) {
  return Error::Win(kWinInvalidParameter, std::move(text));
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<std::string> RandomDecimal() {
  uint8_t raw[4];
  if (Status s = ids::RandomBytes(raw); !s) return s.error();
  uint32_t v = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) |
               uint32_t{raw[3]};
  return std::to_string(v);
}

Status FinishTemp(int fd, const Path& path, std::string_view bytes, mode_t mode) {
  FileOps& ops = Ops();
  Status s = ops.chmod(fd, mode, path);
  if (s) {
    s = ops.write(
        fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        path);
  }
  if (s) s = ops.flush(fd, path);
  Status closed = ops.close(fd, path);
  if (!s) return s;
  return closed;
}

}  // namespace

Result<Path> WriteTempExclusive(const Path& dir, std::string_view prefix, std::string_view bytes,
                                mode_t mode, std::string_view suffix) {
  const std::string_view separators("/\0", 2);
  if (prefix.find_first_of(separators) != std::string_view::npos ||
      suffix.find_first_of(separators) != std::string_view::npos) {
    return InvalidArgument("create temporary file: prefix or suffix holds a path separator");
  }
  FileOps& ops = Ops();
  for (int i = 0; i < kTempNameTries; ++i) {
    auto digits = RandomDecimal();
    if (!digits) return digits.error();
    Path path = dir / (std::string(prefix) + *digits + std::string(suffix));
    auto fd = ops.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) {
      if (IsAlreadyExists(fd.error())) continue;
      return fd.error();
    }
    if (Status s = FinishTemp(*fd, path, bytes, mode); !s) {
      (void)RemoveFile(path, true);
      return s.error();
    }
    return path;
  }
  return Error::Win(kWinFileExists,
                    "create temporary file in " + dir.native() + ": every tried name exists");
}

Status CreateOnce(const Path& temp, const Path& target) {
  if (Status s = Ops().link_create_once(temp, target); !s) return s;
  return SyncFolder(target.parent_path());
}

Status PublishNoReplace(const Path& from, const Path& to) {
  if (Status s = Ops().publish_noreplace(from, to); !s) return s;
  return SyncFolder(to.parent_path());
}

Status WriteOnceRecord(const Path& dir, std::string_view name, std::string_view bytes,
                       std::string_view temp_prefix) {
  if (!IsPlainName(name)) {
    return InvalidArgument("write record: \"" + std::string(name) + "\" is not a plain file name");
  }
  const Path target = dir / std::string(name);
  auto temp = WriteTempExclusive(dir, temp_prefix, bytes);
  if (!temp) return temp.error();
  Status published = PublishNoReplace(*temp, target);
  if (published) return OkStatus();
  (void)RemoveFile(*temp, true);
  if (!IsAlreadyExists(published.error())) return published;
  auto existing = ReadCapped(target, bytes.size());
  if (!existing) return existing.error();
  if (!existing->too_large && existing->data == bytes) return OkStatus();
  return Error::WithText(
      std::string(kWriteOnceConflict),
      std::string(kWriteOnceConflict) + ": " + target.native() + " already holds other content");
}

namespace {

Status WriteFileAtomicWith(const Path& path, std::string_view bytes, mode_t mode,
                           const std::function<Status(const Path&, const Path&)>& replace) {
  std::error_code ec;
  Path target = std::filesystem::absolute(path, ec);
  if (ec) return InvalidArgument("write " + path.native() + ": " + ec.message());
  target = target.lexically_normal();
  if (!target.has_filename()) return InvalidArgument("write " + path.native() + ": not a file");
  auto temp = WriteTempExclusive(target.parent_path(), "." + target.filename().native() + ".tmp-",
                                 bytes, mode);
  if (!temp) return temp.error();
  Status replaced = replace(*temp, target);
  if (!replaced) (void)RemoveFile(*temp, true);
  return replaced;
}

}  // namespace

Status WriteFileAtomic(const Context& ctx, const Path& path, std::string_view bytes, mode_t mode) {
  return WriteFileAtomicWith(path, bytes, mode, [&](const Path& temp, const Path& target) {
    return AtomicReplace(ctx, temp, target);
  });
}

Status WriteFileAtomic(const Path& path, std::string_view bytes, mode_t mode) {
  return WriteFileAtomicWith(path, bytes, mode, ReplaceByHandle);
}

}  // namespace vantora::fs
