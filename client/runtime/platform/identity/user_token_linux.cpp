// Logon tokens on the emulated machine. A session's user comes from the sessions table, how that
// user logged on from its "logons" member; a running process's token from the process itself
// (its effective account) and its user's logon.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

// Both SetSessionLogon and SessionLogon use these names, so writing and reading agree. After a
// name is changed, entries stored under the old one read as standard.
std::string_view LogonName(LogonKind kind) {
  switch (kind) {
    case LogonKind::kAdministrator:
      return "administrator";
    case LogonKind::kAdministratorUac:
      return "administrator-uac-off";
    case LogonKind::kStandard:
      break;
  }
  return "standard";
}

// How the user of `session` logged on; a session without an entry is a standard user's.
LogonKind SessionLogon(uint32_t session) {
  Result<nlohmann::json> table = ReadTable(SessionsTablePath());
  // An unreadable table, a member of the wrong type or an unknown name all lead to kStandard, the
  // kind without elevation.
  if (!table || !table->is_object()) return LogonKind::kStandard;
  auto logons = table->find("logons");
  if (logons == table->end() || !logons->is_object()) return LogonKind::kStandard;
  // JSON object keys are text, so session 1 is looked up as "1".
  auto entry = logons->find(std::to_string(session));
  if (entry == logons->end() || !entry->is_string()) return LogonKind::kStandard;
  if (*entry == LogonName(LogonKind::kAdministrator)) return LogonKind::kAdministrator;
  if (*entry == LogonName(LogonKind::kAdministratorUac)) return LogonKind::kAdministratorUac;
  return LogonKind::kStandard;
}

// Maps a logon kind to the token's fields; those a case does not set keep the defaults from
// UserToken, such as kDefault and not elevated.
UserToken TokenFor(const Sid& user, uint32_t session, LogonKind kind) {
  UserToken token;
  token.user = user;
  token.session = session;
  switch (kind) {
    case LogonKind::kStandard:
      token.integrity = std::string(kMediumIntegritySid);
      break;
    case LogonKind::kAdministrator:
      token.elevation_type = TokenElevationType::kFull;
      token.elevated = true;
      token.integrity = std::string(kHighIntegritySid);
      token.has_linked = true;
      break;
    // Elevated like a full token, but the type stays kDefault and has_linked stays false, so
    // LinkedToken refuses it.
    case LogonKind::kAdministratorUac:
      token.elevated = true;
      token.integrity = std::string(kHighIntegritySid);
      break;
  }
  return token;
}

// Reads the "Uid:" line of /proc/<pid>/status, which lists the real id first and the effective one
// second: "Uid: 1000 0 0 0" gives 0. If the process is gone the file does not open, the loop ends
// at once and the result is empty.
std::optional<uid_t> EffectiveUid(ProcessId pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      uid_t real = 0;
      uid_t effective = 0;
      if (fields >> real >> effective) return effective;
    }
  }
  return std::nullopt;
}

}  // namespace

Status SetSessionLogon(uint32_t session, LogonKind kind) {
  return UpdateTable(SessionsTablePath(), [&](nlohmann::json& table) -> Status {
    if (!table.is_object()) table = nlohmann::json::object();
    // Indexing creates "logons" when it is absent, and the table's other members stay as they are.
    table["logons"][std::to_string(session)] = LogonName(kind);
    return OkStatus();
  });
}

Result<UserToken> QuerySessionUserToken(uint32_t session) {
  // Checked before the table is read, so an unprivileged caller gets the same answer whether or
  // not the session has a user.
  if (!IsLocalSystem()) {
    return Error::Win(win::kErrorPrivilegeNotHeld, "a required privilege is not held");
  }
  Result<Sid> user = SessionUserSid(session);
  // Whatever made the lookup fail, the caller sees kErrorNoToken.
  if (!user) {
    return Error::Win(win::kErrorNoToken,
                      "no user is logged on to session " + std::to_string(session));
  }
  return TokenFor(*user, session, SessionLogon(session));
}

Result<UserToken> LinkedToken(const UserToken& token) {
  if (!token.has_linked) {
    return Error::Win(win::kErrorNoSuchLogonSession, "the token has no linked token");
  }
  // Starts from a copy, so the user and session carry over and just the elevation fields change.
  UserToken linked = token;
  linked.elevation_type = TokenElevationType::kLimited;
  linked.elevated = false;
  linked.integrity = std::string(kMediumIntegritySid);
  linked.has_linked = true;
  return linked;
}

Result<UserToken> ProcessToken(ProcessId pid) {
  // Zero and negative ids skip the /proc lookup and end in the same error as a process that is
  // gone.
  std::optional<uid_t> uid = pid > 0 ? EffectiveUid(pid) : std::nullopt;
  if (!uid) {
    return Error::Win(win::kErrorInvalidParameter, "no process with id " + std::to_string(pid));
  }
  Result<uint32_t> session = PidSessionId(pid);
  UserToken token;
  token.user = SidForUid(*uid);
  // The session is looked up separately from the uid and may fail, for instance if the process
  // exits in between; the token then reports session 0.
  token.session = session ? *session : 0;
  // Root gets the system label whatever the session's logon says, and returns before that logon is
  // read.
  if (*uid == 0) {
    token.elevated = true;
    token.integrity = std::string(kSystemIntegritySid);
    return token;
  }
  // A user's process runs elevated only when the user's logon gives no other token.
  if (SessionLogon(token.session) == LogonKind::kAdministratorUac) {
    token.elevated = true;
    token.integrity = std::string(kHighIntegritySid);
  } else {
    // Covers administrators with UAC on as well as standard users: their processes are reported
    // with the medium label.
    token.integrity = std::string(kMediumIntegritySid);
  }
  return token;
}

Result<std::vector<std::string>> UserEnvironment(const UserToken& token) {
  Result<uid_t> uid = UidForSid(token.user);
  if (!uid) return uid.error();
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // These values remain when the uid has no passwd entry: "/" as home and the SID text as name.
  std::string home = "/";
  std::string name = token.user.ToString();
  // A missing entry is success with a null result, hence both tests. The strings found point into
  // buf, so they are copied before it goes out of scope.
  if (getpwuid_r(*uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    if (found->pw_dir != nullptr) home = found->pw_dir;
    if (found->pw_name != nullptr) name = found->pw_name;
  }
  // The Linux and the Windows variable names carry the same values, and PATH is fixed rather than
  // inherited.
  return std::vector<std::string>{"HOME=" + home,     "USER=" + name,
                                  "LOGNAME=" + name,  "USERPROFILE=" + home,
                                  "USERNAME=" + name, "PATH=/usr/local/bin:/usr/bin:/bin"};
}

}  // namespace vantora::platform
