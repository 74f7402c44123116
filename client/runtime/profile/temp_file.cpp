#include "client/runtime/profile/temp_file.h"

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"

namespace vantora::profile {
namespace {

constexpr int kNameTries = 100;

Result<std::string> RandomDigits() {
  uint8_t raw[4];
  if (Status s = ids::RandomBytes(raw); !s) return s.error();
  const uint32_t v = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) |
                     uint32_t{raw[3]};
  return std::to_string(v);
}

}  // namespace

Result<std::filesystem::path> WriteTempFile(const std::filesystem::path& dir,
                                            std::string_view prefix, std::string_view suffix,
                                            crypto::ByteView bytes) {
  fs::FileOps& ops = fs::Ops();
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    Result<std::string> digits = RandomDigits();
    if (!digits) return digits.error();
    const std::filesystem::path path = dir / (std::string(prefix) + *digits + std::string(suffix));
    Result<int> fd = ops.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) {
      if (fs::IsAlreadyExists(fd.error())) continue;
      return fd.error();
    }
    Status written = ops.write(*fd, bytes, path);
    if (written) written = ops.flush(*fd, path);
    Status closed = ops.close(*fd, path);
    if (!written || !closed) {
      (void)fs::RemoveFile(path, true);
      if (!written && !closed) return Error::Join(written.error(), closed.error());
      return !written ? written.error() : closed.error();
    }
    return path;
  }
  return Error::Win(fs::kWinFileExists,
                    "create temporary file in " + dir.native() + ": every tried name exists");
}

Status ReplaceWith(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (Status s = fs::Ops().rename_replace(temp, target); !s) return s;
  return fs::SyncFolder(target.parent_path());
}

}  // namespace vantora::profile
