// POSIX owner, mode and ACLs (libacl) as the Linux form of the file security model: reading and
// writing them on an open file, and the two conversions between them and a SecurityDescriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::platform {

// Permission bits of one entry.
inline constexpr uint8_t kPermRead = 4;
inline constexpr uint8_t kPermWrite = 2;
inline constexpr uint8_t kPermExecute = 1;

// One POSIX ACL (the access ACL of a file, or the default ACL of a folder).
struct PosixAcl {
  uint8_t user_obj = 0;
  uint8_t group_obj = 0;
  uint8_t other = 0;
  std::map<uid_t, uint8_t> users;
  std::map<gid_t, uint8_t> groups;
  // Present exactly when there are named entries.
  std::optional<uint8_t> mask;

  // Canonical text "u::rwx,u:1000:r--,g::r-x,g:4:r--,m::r-x,o::---".
  std::string ToText() const;
  friend bool operator==(const PosixAcl&, const PosixAcl&) = default;
};

struct PosixSecurity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool is_dir = false;
  PosixAcl access;
  // Folders only: the ACL new children start from (the inheritable entries).
  std::optional<PosixAcl> default_acl;

  // "uid=0 gid=0 access=<acl> default=<acl or ->": compared to tell whether a recorded
  // description still matches the file.
  std::string ToText() const;
  friend bool operator==(const PosixSecurity&, const PosixSecurity&) = default;
};

// The uid that owns a file whose owner is `sid`: the user the SID names (LocalSystem is root),
// root for Administrators; 1332 for a SID without a Linux user.
Result<uid_t> OwnerUidForSid(const Sid& sid);

// Windows rights → permission bits: r for read data or generic read/all; w for any right in
// kWriteRightsMask; x for execute/traverse or generic execute/all.
uint8_t PermsFromMask(uint32_t mask);
// Permission bits → rights: rwx is FA; otherwise the union of FR, FW and FX.
uint32_t MaskFromPerms(uint8_t perms);

// Reads owner, group and ACLs of an open file or folder (O_PATH opens work). A file system
// without ACL support reads as the plain mode.
Result<PosixSecurity> ReadPosixSecurity(int fd);

// Writes them: owner/group first (only when they change), then the access ACL (which sets the
// mode's permission bits; set-id and sticky bits stay), then the folder's default ACL (removed
// when absent).
Status WritePosixSecurity(int fd, const PosixSecurity& security);

// The POSIX form of `sd` for the file described by `current` (owner and group come from `sd`,
// else stay). SIDs map through the account map: a user SID (or S-1-5-18) is the owner entry
// when it is the file's owner, else a named user; S-1-5-32-544 and S-1-22-2-<gid> are the
// owning group or named groups; Everyone, Authenticated Users and Users are "other". Entries
// without IO form the access ACL; on folders, entries with OI or CI form the default ACL, where
// CREATOR OWNER and CREATOR GROUP stand for the owner and group entries. Deny entries take their
// bits away from their identity's entry (from every entry for Everyone-like SIDs); a denied user
// without an allow entry gets a named entry of "other" minus the denied bits. Other SIDs
// have no Linux identity and no POSIX effect. A null DACL is rwx for all. An owner or group
// with no Linux identity fails with 1332.
Result<PosixSecurity> ProjectToPosix(const SecurityDescriptor& sd, const PosixFileInfo& current);

// The security model of a POSIX state: owner and group SIDs, one allow entry per non-empty ACL
// entry (effective rights under the mask), Everyone for "other"; default entries become
// OICI|IO entries, or add OICI to an equal access entry. Never protected.
SecurityDescriptor DescribePosix(const PosixSecurity& security);

}  // namespace vantora::platform
