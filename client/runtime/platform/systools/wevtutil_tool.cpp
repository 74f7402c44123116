/*
 * Answers an event query over the emulated System log. The arguments are checked and the query
 * reduced to a set of event ids before the log is read, so a malformed request fails without
 * output. The events are then filtered, sorted by time, reversed on request and only then cut to
 * the count, which makes a limited reversed query return the newest ones.
 */
#include "client/runtime/platform/systools/wevtutil_tool.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/systools/event_log.h"

namespace vantora::platform {
namespace {

ToolOutput Fail(int code, std::string message) {
  ToolOutput out;
  out.exit_code = code;
  out.err = std::move(message) + "\r\n";
  return out;
}

// "*" selects everything; otherwise the ids of every "EventID=n" term. Anything else is a query
// this stand-in does not understand.
std::optional<std::optional<std::set<uint32_t>>> ParseQuery(std::string_view query) {
  // The two optional layers differ: an empty outer one is a refused query, an empty inner one
  // means no id filter. Returning plain nullopt here would refuse "*".
  if (query == "*") return std::optional<std::set<uint32_t>>();
  if (!query.starts_with("*[System[")) return std::nullopt;
  std::set<uint32_t> ids;
  size_t pos = 0;
  while ((pos = query.find("EventID=", pos)) != std::string_view::npos) {
    // Skips the eight characters of "EventID=" and reads digits up to the first other character.
    // For "EventID=1074 or EventID=6006" the first pass takes 1074 and the next search resumes
    // right after it.
    pos += 8;
    size_t end = pos;
    while (end < query.size() && std::isdigit(static_cast<unsigned char>(query[end]))) ++end;
    std::optional<uint32_t> id = EventNumber(query.substr(pos, end - pos));
    if (!id) return std::nullopt;
    ids.insert(*id);
    pos = end;
  }
  // A query with the right prefix but no id term is refused, not treated as matching everything.
  if (ids.empty()) return std::nullopt;
  return std::optional<std::set<uint32_t>>(std::move(ids));
}

}  // namespace

// The program name is not part of args: the command comes first, the channel second, options after
// that.
ToolOutput RunWevtutil(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
  const std::string command = strings::AsciiLower(args[0]);
  if (command != "qe" && command != "query-events") {
    return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
  }
  if (strings::AsciiLower(args[1]) != "system") {
    return Fail(win::kErrorEvtChannelNotFound,
                "Failed to query events. The specified channel could not be found.");
  }
  std::string query = "*";
  size_t count = SIZE_MAX;
  bool reverse = false;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Three characters are the minimum, so "/q:" passes here with an empty value and is refused
    // later by ParseQuery.
    if (arg.size() < 3 || (arg[0] != '/' && arg[0] != '-')) {
      return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
    }
    const size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
    }
    const std::string name = strings::AsciiLower(arg.substr(1, colon - 1));
    const std::string_view value = arg.substr(colon + 1);
    if (name == "q" || name == "query") {
      query = std::string(value);
    } else if (name == "f" || name == "format") {
      if (strings::AsciiLower(value) != "xml")
        return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
    } else if (name == "c" || name == "count") {
      std::optional<uint32_t> n = EventNumber(value);
      if (!n) return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
      count = *n;
    } else if (name == "rd" || name == "reversedirection") {
      const std::string v = strings::AsciiLower(value);
      if (v != "true" && v != "false") {
        return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
      }
      reverse = v == "true";
    } else {
      return Fail(win::kErrorInvalidParameter, "The parameter is incorrect.");
    }
  }
  // Parsing waits until all options are read, so the last /q decides and "*" serves when there is
  // none.
  auto filter = ParseQuery(query);
  if (!filter)
    return Fail(win::kErrorEvtInvalidQuery,
                "Failed to query events. The specified query is invalid.");

  ToolOutput out;
  Result<std::vector<StoredEvent>> read = ReadEventLog("System");
  if (!read) return Fail(5, "Failed to query events. Access is denied.");
  std::vector<StoredEvent>& events = *read;
  // This tests the inner optional; when it is empty, every event stays.
  if (*filter) {
    std::erase_if(events, [&](const StoredEvent& e) { return !(*filter)->contains(e.id); });
  }
  // Events with equal times keep the order they were read in; the reversal below flips those ties
  // too.
  std::stable_sort(events.begin(), events.end(),
                   [](const StoredEvent& a, const StoredEvent& b) { return a.time < b.time; });
  if (reverse) std::reverse(events.begin(), events.end());
  for (size_t i = 0; i < events.size() && i < count; ++i) {
    out.out.append(events[i].xml).append("\r\n");
  }
  return out;
}

}  // namespace vantora::platform
