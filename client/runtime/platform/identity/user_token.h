// Logon tokens: the token of the user logged on to a session (WTSQueryUserToken), the filtered
// half of an administrator's split logon (TokenLinkedToken), the token of a running process
// (OpenProcessToken) and a user's own environment (CreateEnvironmentBlock). A token here is what
// a caller may ask of one: its user, elevation type, elevation and integrity label. How each
// session's user logged on lives in the emulated sessions table; a process's token is read from
// the running process itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// TOKEN_ELEVATION_TYPE.
enum class TokenElevationType : uint32_t {
  kDefault = 1,  // no split logon: a standard user, or an administrator with UAC off
  kFull = 2,     // the elevated half of an administrator's logon with UAC on
  kLimited = 3,  // the filtered half of it
};

// Integrity label SIDs.
inline constexpr std::string_view kMediumIntegritySid = "S-1-16-8192";
inline constexpr std::string_view kHighIntegritySid = "S-1-16-12288";
inline constexpr std::string_view kSystemIntegritySid = "S-1-16-16384";

struct UserToken {
  Sid user;
  TokenElevationType elevation_type = TokenElevationType::kDefault;
  bool elevated = false;
  // The SID text of the integrity label; empty when the token has none.
  std::string integrity;
  // The session the token belongs to.
  uint32_t session = 0;
  // A full token's filtered half exists.
  bool has_linked = false;
};

// How the user of a session logged on, as the sessions table records it ("logons": {"<session
// id>": "<kind>"}); a session without an entry is a standard user's.
enum class LogonKind {
  kStandard,          // default type, not elevated, medium integrity
  kAdministrator,     // UAC on: a full token (elevated, high) with a limited medium one linked
  kAdministratorUac,  // UAC off: default type, elevated, high integrity
};
Status SetSessionLogon(uint32_t session, LogonKind kind);

// The primary token of the user logged on to `session`. Only LocalSystem may ask (1314);
// 1008 when nobody is logged on to the session.
Result<UserToken> QuerySessionUserToken(uint32_t session);

// The other half of a split logon: for a full token its limited, medium one; 1312 for a token
// that has none.
Result<UserToken> LinkedToken(const UserToken& token);

// The token of a running process (its user, elevation and integrity, as the process really runs);
// 87 when there is no such process.
Result<UserToken> ProcessToken(ProcessId pid);

// The token user's own environment ("NAME=value" entries), built from the account alone: nothing
// of the caller's environment is in it. 1332 for a user without an account here.
Result<std::vector<std::string>> UserEnvironment(const UserToken& token);

}  // namespace vantora::platform
