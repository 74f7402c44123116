// FileOwner lives apart from the ACL code so that a program asking only for an owner (the
// per-request client of vantora-core) links no ACL library.
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/identity/account_map_linux.h"

namespace vantora::platform {

Result<Sid> FileOwner(const std::filesystem::path& path) {
  Result<PosixFileInfo> info = PosixLinkInfo(path);
  if (!info) return info.error();
  return SidForUid(info->uid);
}

Result<Sid> FileOwner(HandleRef file) {
  Result<PosixFileInfo> info = PosixInfo(file.fd());
  if (!info) return info.error();
  return SidForUid(info->uid);
}

}  // namespace vantora::platform
