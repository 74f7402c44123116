// The accounts of this process: its user's SID and whether it runs as the local system
// account. The mapping between SIDs and Linux identities is in account_map_linux.h.
#pragma once

#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// The SID of the effective user of this process.
Sid ProcessUserSid();
// True when this process runs as LocalSystem (effective uid 0).
bool IsLocalSystem();

}  // namespace vantora::platform
