/*
 * Stores one small JSON record per file, named by the file's identity, with its SDDL text and the
 * POSIX state that goes with it. Reading checks the record's type, owner and size on the opened
 * handle before parsing, and treats every problem as no record. Writing replaces the record in one
 * step and then settles who owns it.
 */
#include "client/runtime/platform/filesec/sidecar_emulated.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

constexpr size_t kMaxRecordSize = 64 * 1024;

std::filesystem::path RecordPath(const FileIdentity& id) { return SidecarFolder() / id.Key(); }

}  // namespace

Status EnsureSidecarFolder() { return EnsureMachineRoot(); }

std::filesystem::path SidecarFolder() { return MachinePath(kSecurityRecordsFolder); }

std::optional<SidecarRecord> ReadSidecar(const FileIdentity& id, uid_t file_uid) {
  const std::filesystem::path path = RecordPath(id);
  Result<FileHandle> file = OpenNoFollowFlags(path, O_RDONLY);
  if (!file) return std::nullopt;
  Result<PosixFileInfo> info = PosixInfo(file->fd());
  // Checked on the open handle, so the answers belong to the very file that is read below.
  if (!info || !S_ISREG(info->mode) || (info->uid != 0 && info->uid != file_uid) ||
      info->size > kMaxRecordSize) {
    return std::nullopt;
  }
  // One byte more than the reported size, so a record of exactly the maximum size that has grown
  // since is noticed after the loop.
  std::string data(static_cast<size_t>(info->size) + 1, '\0');
  size_t used = 0;
  while (used < data.size()) {
    ssize_t n = read(file->fd(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxRecordSize) return std::nullopt;
  data.resize(used);
  // With exceptions off, damaged text gives a discarded value, which is not an object and fails
  // the next check.
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("sddl") || !doc.contains("posix") ||
      !doc["sddl"].is_string() || !doc["posix"].is_string()) {
    return std::nullopt;
  }
  return SidecarRecord{doc["sddl"].get<std::string>(), doc["posix"].get<std::string>(), info->uid};
}

Status WriteSidecar(const FileIdentity& id, uid_t file_uid, const SidecarRecord& record) {
  if (Status s = EnsureSidecarFolder(); !s) return s;
  nlohmann::ordered_json doc;
  doc["sddl"] = record.sddl;
  doc["posix"] = record.posix;
  const std::filesystem::path path = RecordPath(id);
  if (Status s = fs::WriteFileAtomic(path, doc.dump() + "\n", fs::FileSharing::kEveryoneReads); !s)
    return s;
  // The owner is what ReadSidecar later returns as writer; record.writer itself is not stored. A
  // group of -1 leaves the group unchanged.
  if (geteuid() == 0 && file_uid != 0) {
    if (lchown(path.c_str(), file_uid, static_cast<gid_t>(-1)) != 0) {
      return fs::ErrnoError(errno, "chown", path);
    }
  }
  return OkStatus();
}

Status RemoveSidecar(const FileIdentity& id) { return fs::RemoveFile(RecordPath(id), true); }

}  // namespace vantora::platform
