/*
 * Answers which session a process or user belongs to from a JSON table, and edits that table for
 * seeding. Lookups read the table through one helper and changes go through another, both of which
 * refuse a table that is not an object. A process is looked up by its own entry first, then by its
 * user's, then by a default rule. Process entries carry a start time, so a later process with a
 * reused pid does not inherit a session.
 */
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

// Names the table's path in the message, so whoever wrote the file by hand can find it.
Error TableError(std::string_view what) {
  return Error::WithText(std::string(kMachineTableInvalid),
                         SessionsTablePath().string() + ": " + std::string(what));
}

// The effective uid of a running process (second field of the "Uid:" line).
std::optional<uid_t> ProcessEuid(pid_t pid) {
  // A line "Uid: 1000 0 1000 1000" gives 0: the first number is the real uid and is read only to
  // get past it. A process that has gone has no such file, which ends in no value.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

// Reads a session id member; the table is test- and tool-written, so a wrong type is reported.
Result<uint32_t> SessionValue(const json& value) {
  // Negative and fractional numbers fail the type test. The range is compared in 64 bits before
  // narrowing, so 4294967296 is refused and does not turn into session 0.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return TableError("session ids must be unsigned 32-bit numbers");
  }
  return value.get<uint32_t>();
}

Result<json> ReadSessions() {
  Result<json> table = ReadTable(SessionsTablePath());
  if (!table) return table;
  if (!table->is_object()) return TableError("not an object");
  return table;
}

// Runs `change` on the table only once it is known to be an object, since the changes index it by
// member name and the JSON library throws when that is done to an array. An error from `change` is
// handed on to UpdateTable.
Status Update(const std::function<Status(json&)>& change) {
  return UpdateTable(SessionsTablePath(), [&](json& table) -> Status {
    if (!table.is_object()) return TableError("not an object");
    return change(table);
  });
}

}  // namespace

std::filesystem::path SessionsTablePath() { return MachinePath("identity/sessions.json"); }

Result<uint32_t> PidSessionId(pid_t pid) {
  const std::string subject = std::to_string(pid);
  if (Status fault = FaultPoint("identity.pid_session", subject); !fault) return fault.error();
  // A pid of zero or below is never looked up. The uid is read after the start time, and a process
  // that ends between the two reads is reported as not existing.
  std::optional<uint64_t> start = pid > 0 ? ProcessStartTicks(pid) : std::nullopt;
  std::optional<uid_t> euid = start ? ProcessEuid(pid) : std::nullopt;
  if (!start || !euid) {
    return Error::Win(win::kErrorInvalidParameter, "no process with id " + subject);
  }
  Result<json> table = ReadSessions();
  if (!table) return table.error();
  if (auto it = table->find("processes"); it != table->end() && it->is_array()) {
    for (const json& entry : *it) {
      // Incomplete entries are passed over, so one of them does not hide a good entry further on.
      // Once an entry matches, though, a bad session value is an error and the user's entry is not
      // tried.
      if (!entry.is_object() || !entry.contains("owner") || !entry.contains("session")) continue;
      std::optional<ProcessStamp> owner = OwnerFromJson(entry["owner"]);
      // Pid and start time must both match: an entry left by an earlier process with this pid has
      // other ticks, and the search goes on to the user's entry.
      if (owner && owner->pid == pid && owner->start_ticks == *start) {
        return SessionValue(entry["session"]);
      }
    }
  }
  if (auto it = table->find("users"); it != table->end() && it->is_object()) {
    // The key is the uid in decimal text, the form SetUserSession writes: uid 1000 is found under
    // "1000".
    if (auto user = it->find(std::to_string(*euid)); user != it->end()) return SessionValue(*user);
  }
  return *euid == 0 ? 0u : 1u;
}

Result<Sid> SessionUserSid(uint32_t session) {
  const std::string key = std::to_string(session);
  if (Status fault = FaultPoint("identity.session_user", key); !fault) return fault.error();
  Result<json> table = ReadSessions();
  if (!table) return table.error();
  if (auto it = table->find("sessions"); it != table->end() && it->is_object()) {
    if (auto user = it->find(key); user != it->end()) {
      // A user that is present but unreadable is reported as a table error, distinct from a
      // session nobody is logged on to.
      if (!user->is_string()) return TableError("session users must be SID texts");
      Result<Sid> sid = ParseSid(user->get<std::string>());
      if (!sid) return Error::Context(SessionsTablePath().string(), sid.error());
      return sid;
    }
  }
  return Error::Win(win::kErrorFileNotFound, "no user logged on to session " + key);
}

Status SetSessionUser(uint32_t session, const Sid& user) {
  return Update([&](json& table) -> Status {
    // Indexing creates the "sessions" member when it is missing and replaces an earlier user of
    // the same session.
    table["sessions"][std::to_string(session)] = user.ToString();
    return OkStatus();
  });
}

Status ClearSessionUser(uint32_t session) {
  return Update([&](json& table) -> Status {
    // Looking the member up instead of indexing it avoids adding an empty one. Clearing a session
    // that has no user succeeds.
    if (auto it = table.find("sessions"); it != table.end() && it->is_object()) {
      it->erase(std::to_string(session));
    }
    return OkStatus();
  });
}

Status SetUserSession(const Sid& user, uint32_t session) {
  // The SID is translated before the update starts, so one without a Linux identity on this
  // machine leaves the table alone.
  Result<uid_t> uid = UidForSid(user);
  if (!uid) return uid.error();
  return Update([&](json& table) -> Status {
    table["users"][std::to_string(*uid)] = session;
    return OkStatus();
  });
}

Status SetPidSession(ProcessId pid, uint32_t session) {
  std::optional<uint64_t> start = pid > 0 ? ProcessStartTicks(pid) : std::nullopt;
  if (!start)
    return Error::Win(win::kErrorInvalidParameter, "no process with id " + std::to_string(pid));
  // The start time is stored with the pid because PidSessionId accepts an entry only when both
  // match.
  const ProcessStamp stamp{pid, *start};
  return Update([&](json& table) -> Status {
    json& processes = table["processes"];
    // A missing member comes back from the indexing as null; that and any other non-array value
    // start again as an empty list.
    if (!processes.is_array()) processes = json::array();
    json kept = json::array();
    for (json& entry : processes) {
      // Drop this pid's older entries and those of processes that are gone.
      std::optional<ProcessStamp> owner = entry.is_object() && entry.contains("owner")
                                              ? OwnerFromJson(entry["owner"])
                                              : std::nullopt;
      // Entries without a readable owner go as well, so each call also tidies the list. Dropping
      // this pid's entries matters because PidSessionId takes the first match, and an older one
      // would win over the one added below.
      if (!owner || owner->pid == pid || !IsAlive(*owner)) continue;
      kept.push_back(std::move(entry));
    }
    kept.push_back(json{{"owner", OwnerJson(stamp)}, {"session", session}});
    // `processes` refers into the table, so this assignment is what changes it. It also replaces
    // the entries emptied by the moves above.
    processes = std::move(kept);
    return OkStatus();
  });
}

}  // namespace vantora::platform
