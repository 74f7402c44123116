/*
 * Translates between Linux ids and SIDs in both directions, with the machine id supplying the
 * three words that tie a user SID to one machine. The overloads without words read them from the
 * system and pass them to the overloads that take them, so the user mapping itself depends on its
 * arguments alone. The process queries at the end start from the effective uid.
 */
#include "client/runtime/platform/identity/account_map_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {
namespace {

constexpr uint32_t kNtAuthority = 5;
constexpr uint32_t kNonUniqueRid = 21;
constexpr uint32_t kUnixAuthority = 22;
constexpr uint32_t kUnixGroupRid = 2;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error NoneMapped(const Sid& sid) {
  return Error::Win(win::kErrorNoneMapped, "no Linux identity for SID " + sid.ToString());
}

}  // namespace

MachineWords MachineWordsFromId(std::string_view content) {
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  // The loop below indexes 32 characters, so the length must be settled first. Only one line feed
  // was removed; a second one makes 33 characters and fails here.
  if (content.size() != 32) return {0, 0, 0};
  MachineWords words{0, 0, 0};
  for (size_t i = 0; i < 32; ++i) {
    int digit = HexDigit(content[i]);
    if (digit < 0) return {0, 0, 0};
    // Eight digits fill one word, the first landing in the top four bits: "3d1219c7" gives
    // 0x3d1219c7. The last eight digits must be hex too but are not stored.
    if (i < 24) words[i / 8] = (words[i / 8] << 4) | static_cast<uint32_t>(digit);
  }
  return words;
}

MachineWords ThisMachineWords() {
  // Read on every call: the file is tiny, and a cached value could outlive a machine id that
  // changed while the process runs. Missing or unreadable means zeros, as the mapping defines.
  int fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0, 0};
  char buf[64];
  size_t used = 0;
  while (used < sizeof buf) {
    ssize_t n = read(fd, buf + used, sizeof buf - used);
    // A read interrupted by a signal is repeated; other errors end the loop with what was read so
    // far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  // A full buffer may hold only the start of a longer file, so it counts as malformed.
  if (used == sizeof buf) return {0, 0, 0};
  return MachineWordsFromId(std::string_view(buf, used));
}

Sid SidForUid(uid_t uid, const MachineWords& words) {
  if (uid == 0) return LocalSystemSid();
  return Sid(kNtAuthority,
             {kNonUniqueRid, words[0], words[1], words[2], static_cast<uint32_t>(uid)});
}

Sid SidForUid(uid_t uid) { return SidForUid(uid, ThisMachineWords()); }

Result<uid_t> UidForSid(const Sid& sid, const MachineWords& words) {
  if (sid == LocalSystemSid()) return uid_t{0};
  const auto& subs = sid.sub_authorities();
  // The three words must be those given, so a user of another machine is not taken for a local uid
  // with the same number. The value -1 is refused because Linux calls use it for "leave
  // unchanged", not for an account.
  if (sid.authority() == kNtAuthority && subs.size() == 5 && subs[0] == kNonUniqueRid &&
      subs[1] == words[0] && subs[2] == words[1] && subs[3] == words[2] && subs[4] != 0 &&
      subs[4] != static_cast<uint32_t>(-1)) {
    return static_cast<uid_t>(subs[4]);
  }
  return NoneMapped(sid);
}

Result<uid_t> UidForSid(const Sid& sid) { return UidForSid(sid, ThisMachineWords()); }

Sid SidForGid(gid_t gid) {
  if (gid == 0) return AdministratorsSid();
  return Sid(kUnixAuthority, {kUnixGroupRid, static_cast<uint32_t>(gid)});
}

Result<gid_t> GidForSid(const Sid& sid) {
  if (sid == AdministratorsSid()) return gid_t{0};
  const auto& subs = sid.sub_authorities();
  // S-1-22-2-0 is refused so that gid 0 has one SID only, the Administrators one.
  if (sid.authority() == kUnixAuthority && subs.size() == 2 && subs[0] == kUnixGroupRid &&
      subs[1] != 0 && subs[1] != static_cast<uint32_t>(-1)) {
    return static_cast<gid_t>(subs[1]);
  }
  return NoneMapped(sid);
}

Sid ProcessUserSid() { return SidForUid(geteuid()); }

bool IsLocalSystem() { return geteuid() == 0; }

}  // namespace vantora::platform
