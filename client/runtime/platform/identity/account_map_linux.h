// The one mapping between SIDs and Linux identities: LocalSystem S-1-5-18 is uid 0,
// Administrators S-1-5-32-544 is gid 0, and a user is S-1-5-21-<a>-<b>-<c>-<uid>, where a, b, c
// are the first three big-endian 32-bit words of the machine id.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// The machine's domain words a, b, c.
using MachineWords = std::array<uint32_t, 3>;

// Decodes /etc/machine-id content (32 hex digits, optionally followed by a line feed) into the
// first three big-endian words; all three are 0 when the content is malformed.
MachineWords MachineWordsFromId(std::string_view machine_id_content);

// The words of this machine, read from /etc/machine-id (0, 0, 0 when missing or malformed).
MachineWords ThisMachineWords();

// uid 0 → S-1-5-18; any other uid → S-1-5-21-a-b-c-uid.
Sid SidForUid(uid_t uid, const MachineWords& words);
Sid SidForUid(uid_t uid);

// The inverse of SidForUid. S-1-5-18 → 0; a user SID of this machine (other than relative id 0,
// which would alias LocalSystem) → its uid; anything else fails with win::kErrorNoneMapped.
Result<uid_t> UidForSid(const Sid& sid, const MachineWords& words);
Result<uid_t> UidForSid(const Sid& sid);

// Groups: gid 0 is Administrators; other groups use the Unix-group form S-1-22-2-<gid>, which
// can never collide with a user SID.
Sid SidForGid(gid_t gid);
Result<gid_t> GidForSid(const Sid& sid);

}  // namespace vantora::platform
