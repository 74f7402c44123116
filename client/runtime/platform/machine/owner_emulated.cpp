/*
 * Ties table elements to the processes that own them and removes those whose owner has gone. A
 * process is identified by its pid together with its kernel start time, both checked against
 * /proc, so a later process that gets the same pid does not pass for the earlier one.
 * ReadLiveTable builds on this: it tests a private copy of the table for dead owners and goes
 * through the locked UpdateTable only when something has to be removed.
 */
#include "client/runtime/platform/machine/owner.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

struct StatFields {
  char state = '?';
  uint64_t start_ticks = 0;
};

std::optional<StatFields> ReadStat(pid_t pid) {
  // OwnerFromJson accepts any integer as a pid, so zero or negative values from a table end here
  // and count as not running.
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name (field 2) may hold spaces and parentheses; fields resume after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  StatFields fields;
  rest >> fields.state;  // field 3
  std::string skipped;
  // Drops the 18 tokens of fields 4 to 21, so the next token read is field 22.
  for (int field = 4; field < 22; ++field) rest >> skipped;
  std::string start;
  rest >> start;  // field 22
  auto [ptr, ec] = std::from_chars(start.data(), start.data() + start.size(), fields.start_ticks);
  // A short line leaves the token empty, and trailing characters leave ptr before the end; both
  // give no value rather than a wrong start time.
  if (ec != std::errc() || ptr != start.data() + start.size() || start.empty()) {
    return std::nullopt;
  }
  return fields;
}

}  // namespace

ProcessStamp SelfStamp() {
  ProcessStamp stamp;
  stamp.pid = ::getpid();
  stamp.start_ticks = ProcessStartTicks(stamp.pid).value_or(0);
  return stamp;
}

std::optional<uint64_t> ProcessStartTicks(pid_t pid) {
  std::optional<StatFields> fields = ReadStat(pid);
  // A zombie has finished; only its parent's wait keeps the entry.
  if (!fields || fields->state == 'Z' || fields->state == 'X') return std::nullopt;
  return fields->start_ticks;
}

bool IsAlive(const ProcessStamp& stamp) {
  std::optional<uint64_t> start = ProcessStartTicks(stamp.pid);
  // With pid 500 stored at start 9000, a process 500 that started at 12000 is a different one, so
  // the stamp is dead.
  return start.has_value() && *start == stamp.start_ticks;
}

nlohmann::json OwnerJson(const ProcessStamp& stamp) {
  return nlohmann::json{{"pid", stamp.pid}, {"start", stamp.start_ticks}};
}

std::optional<ProcessStamp> OwnerFromJson(const nlohmann::json& owner) {
  if (!owner.is_object()) return std::nullopt;
  auto pid = owner.find("pid");
  auto start = owner.find("start");
  if (pid == owner.end() || start == owner.end() || !pid->is_number_integer() ||
      !start->is_number_unsigned()) {
    return std::nullopt;
  }
  ProcessStamp stamp;
  stamp.pid = pid->get<pid_t>();
  stamp.start_ticks = start->get<uint64_t>();
  return stamp;
}

namespace {

// An element belongs to a dead owner when it names an owner that is not running. A malformed
// owner counts as dead: nobody can prove it alive, and keeping it would leak it forever.
bool OwnedByDead(const nlohmann::json& element) {
  if (!element.is_object()) return false;
  auto owner = element.find("owner");
  if (owner == element.end()) return false;
  std::optional<ProcessStamp> stamp = OwnerFromJson(*owner);
  return !stamp || !IsAlive(*stamp);
}

}  // namespace

size_t ReapDeadOwners(nlohmann::json& table) {
  size_t removed = 0;
  if (table.is_object()) {
    for (auto it = table.begin(); it != table.end();) {
      if (OwnedByDead(*it)) {
        // erase returns the element after the removed one, so the iterator is advanced by hand
        // only when an element is kept.
        it = table.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  } else if (table.is_array()) {
    // Walks from the back because an erase shifts only the elements behind it, which were already
    // visited. Three elements are visited as 2, 1, 0, and an empty array not at all.
    for (size_t i = table.size(); i-- > 0;) {
      if (OwnedByDead(table[i])) {
        table.erase(i);
        ++removed;
      }
    }
  }
  return removed;
}

Result<nlohmann::json> ReadLiveTable(const std::filesystem::path& path) {
  Result<nlohmann::json> table = ReadTable(path);
  if (!table) return table;
  nlohmann::json probe = *table;
  if (ReapDeadOwners(probe) == 0) return table;
  nlohmann::json live;
  Status s = UpdateTable(path, [&live](nlohmann::json& current) {
    // The table is read afresh under the lock and may differ from the probed one, so it is reaped
    // again, and the caller gets exactly the content that is written back.
    ReapDeadOwners(current);
    live = current;
    return OkStatus();
  });
  if (!s) return s.error();
  return live;
}

}  // namespace vantora::platform
