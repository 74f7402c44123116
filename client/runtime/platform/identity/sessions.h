// Logon sessions, emulated: which session a process runs in and which user is logged on to a
// session, kept in <machine root>/identity/sessions.json so every process sees one machine.
#pragma once

#include <cstdint>
#include <filesystem>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// Table layout (all members optional):
//   {"sessions":  {"<session id>": "<user SID>"},
//    "users":     {"<uid>": <session id>},   (the Linux identity of the user)
//    "processes": [{"owner": {"pid": n, "start": ticks}, "session": id}]}
// A process entry counts only while that very process (pid and start time) runs.
std::filesystem::path SessionsTablePath();

// The session of a running process: its own entry, else its user's entry, else the default
// rule (LocalSystem → session 0, other users → session 1). A process that does not exist
// fails with 87 (as a bad pid does on Windows).
Result<uint32_t> PidSessionId(ProcessId pid);

// The user logged on to `session`, from the table; code 2 when the session has no user.
Result<Sid> SessionUserSid(uint32_t session);

// Seeding (tests, developer tools).
Status SetSessionUser(uint32_t session, const Sid& user);
Status ClearSessionUser(uint32_t session);
Status SetUserSession(const Sid& user, uint32_t session);
// Fails with 87 when the process does not exist.
Status SetPidSession(ProcessId pid, uint32_t session);

}  // namespace vantora::platform
