// Service SIDs (S-1-5-80-…, derived from the service name as Windows derives them) and the fixed
// table of account names the system looks up.
#pragma once

#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// S-1-5-80 followed by the SHA-1 of the upper-cased service name in UTF-16LE, read as five
// little-endian 32-bit words. An empty name or one that is not valid UTF-8 fails with 87.
Result<Sid> ServiceSid(std::string_view service_name);

// Resolves an account name from the fixed table ("NT SERVICE\TrustedInstaller",
// "NT AUTHORITY\SYSTEM", "BUILTIN\Administrators", "BUILTIN\Users", "Everyone",
// "NT AUTHORITY\Authenticated Users", "NT AUTHORITY\LOCAL SERVICE",
// "NT AUTHORITY\NETWORK SERVICE"; names compare case-insensitively). Unknown names fail with
// win::kErrorNoneMapped.
Result<Sid> LookupAccount(std::string_view account_name);

}  // namespace vantora::platform
