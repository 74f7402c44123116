#include "client/runtime/platform/systools/wevtutil_tool.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>
#include <set>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

ToolOutput Fail(int code, std::string message) {
  ToolOutput out;
  out.exit_code = code;
  out.err = std::move(message) + "\r\n";
  return out;
}

struct Event {
  std::string xml;
  uint32_t id = 0;
  // SystemTime as seconds and nanoseconds since 1970; unreadable times sort first.
  std::pair<int64_t, uint32_t> time{INT64_MIN, 0};
};

std::optional<uint32_t> Number(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The text of the first <EventID …>n</EventID>.
std::optional<uint32_t> EventId(std::string_view xml) {
  const size_t open = xml.find("<EventID");
  if (open == std::string_view::npos) return std::nullopt;
  const size_t gt = xml.find('>', open);
  const size_t close = xml.find("</EventID>", open);
  if (gt == std::string_view::npos || close == std::string_view::npos || close < gt) {
    return std::nullopt;
  }
  return Number(xml.substr(gt + 1, close - gt - 1));
}

std::string SystemTime(std::string_view xml) {
  size_t at = xml.find("SystemTime=");
  if (at == std::string_view::npos || at + 11 >= xml.size()) return {};
  const char quote = xml[at + 11];
  if (quote != '\'' && quote != '"') return {};
  const size_t end = xml.find(quote, at + 12);
  if (end == std::string_view::npos) return {};
  return std::string(xml.substr(at + 12, end - at - 12));
}

std::vector<Event> ReadEvents(const std::string& text) {
  std::vector<Event> events;
  size_t pos = 0;
  for (;;) {
    size_t start = text.find("<Event", pos);
    // "<Events>" (a root element) is not an event.
    while (start != std::string::npos && start + 6 < text.size() &&
           std::isalnum(static_cast<unsigned char>(text[start + 6]))) {
      start = text.find("<Event", start + 6);
    }
    if (start == std::string::npos) break;
    const size_t end = text.find("</Event>", start);
    if (end == std::string::npos) break;
    Event event;
    event.xml = text.substr(start, end + 8 - start);
    event.id = EventId(event.xml).value_or(0);
    if (auto t = timefmt::ParseRFC3339Parts(SystemTime(event.xml))) {
      event.time = {t->unix_seconds, t->nanos};
    }
    events.push_back(std::move(event));
    pos = end + 8;
  }
  return events;
}

// "*" selects everything; otherwise the ids of every "EventID=n" term. Anything else is a query
// this stand-in does not understand.
std::optional<std::optional<std::set<uint32_t>>> ParseQuery(std::string_view query) {
  if (query == "*") return std::optional<std::set<uint32_t>>();
  if (!query.starts_with("*[System[")) return std::nullopt;
  std::set<uint32_t> ids;
  size_t pos = 0;
  while ((pos = query.find("EventID=", pos)) != std::string_view::npos) {
    pos += 8;
    size_t end = pos;
    while (end < query.size() && std::isdigit(static_cast<unsigned char>(query[end]))) ++end;
    std::optional<uint32_t> id = Number(query.substr(pos, end - pos));
    if (!id) return std::nullopt;
    ids.insert(*id);
    pos = end;
  }
  if (ids.empty()) return std::nullopt;
  return std::optional<std::set<uint32_t>>(std::move(ids));
}

}  // namespace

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
      std::optional<uint32_t> n = Number(value);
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
  auto filter = ParseQuery(query);
  if (!filter)
    return Fail(win::kErrorEvtInvalidQuery,
                "Failed to query events. The specified query is invalid.");

  ToolOutput out;
  Result<std::string> text = ReadMachineFile(MachinePath("eventlog/System.xml"));
  if (!text) {
    if (fs::IsNotFound(text.error())) return out;
    return Fail(5, "Failed to query events. Access is denied.");
  }
  std::vector<Event> events = ReadEvents(*text);
  if (*filter) {
    std::erase_if(events, [&](const Event& e) { return !(*filter)->contains(e.id); });
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.time < b.time; });
  if (reverse) std::reverse(events.begin(), events.end());
  for (size_t i = 0; i < events.size() && i < count; ++i) {
    out.out.append(events[i].xml).append("\r\n");
  }
  return out;
}

}  // namespace vantora::platform
