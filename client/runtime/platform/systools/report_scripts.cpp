/*
 * Answers the support report's PowerShell scripts with text laid out as PowerShell prints it. The
 * entry point at the end picks a report by the cmdlet named in the script; that report gathers its
 * data from the process list, network tables, registry, WMI or event logs. The rows then go
 * through shared table and list formatters, which measure UTF-8 text in characters. Sources that
 * cannot be read mostly leave their part blank instead of failing the script, so the output
 * carries no error text. No state is kept between calls.
 */
#include "client/runtime/platform/systools/report_scripts.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/platform/systools/event_log.h"
#include "client/runtime/platform/systools/oem_text.h"
#include "client/runtime/platform/systools/process_figures.h"
#include "client/runtime/platform/wmi/wmi.h"

namespace vantora::platform {
namespace {

constexpr char kPsCrLf[] = "\r\n";

// Characters a text takes on the console (UTF-8 continuation bytes take none).
size_t Width(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The padding is counted in characters, not bytes: a two-byte letter padded to 3 gets two blanks.
// Text wider than the column is left whole, and the comparison keeps the unsigned subtraction from
// wrapping.
std::string Padded(std::string_view text, size_t width, bool right) {
  const std::string blanks(width > Width(text) ? width - Width(text) : 0, ' ');
  return right ? blanks + std::string(text) : std::string(text) + blanks;
}

// Keeps the padding of the last cell out of the line. It has to run before the line end is added,
// since it stops at the first character that is not a blank.
std::string RightTrimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

struct Column {
  std::string name;
  bool right = false;  // numbers stand right-aligned
};
using Row = std::vector<std::string>;

// Format-Table -AutoSize: each column as wide as its widest cell, a line of dashes under each
// heading, one blank between columns, blank lines around the table. No rows, no table.
std::string Table(const std::vector<Column>& columns, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  std::vector<size_t> widths;
  for (const Column& c : columns) widths.push_back(Width(c.name));
  for (const Row& row : rows) {
    // Rows may be shorter or longer than the headings: cells beyond the last column are ignored
    // here, and missing ones are printed as blanks below.
    for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      widths[i] = std::max(widths[i], Width(row[i]));
    }
  }
  // With a right-aligned "Id" and a left-aligned "Name", the row {"7", "abc"} becomes " 7 abc",
  // the blanks after the last cell trimmed away.
  auto line = [&](const Row& cells) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ' ';
      out += Padded(i < cells.size() ? cells[i] : "", widths[i], columns[i].right);
    }
    return RightTrimmed(std::move(out)) + kPsCrLf;
  };
  Row names, dashes;
  for (const Column& c : columns) {
    names.push_back(c.name);
    // The dashes match the heading and not the column, and line() then aligns them like any cell:
    // over five-digit ids a right-aligned "Id" gets three blanks and "--".
    dashes.emplace_back(Width(c.name), '-');
  }
  std::string out = kPsCrLf + line(names) + line(dashes);
  for (const Row& row : rows) out += line(row);
  return out + kPsCrLf;
}

// Format-List: one "Name : value" line a property, names padded to the longest, a blank line
// before each object.
using Properties = std::vector<std::pair<std::string, std::string>>;
std::string List(const std::vector<Properties>& objects) {
  std::string out;
  for (const Properties& object : objects) {
    // The width starts anew for each object, so a long property name in one does not widen the
    // others.
    size_t width = 0;
    for (const auto& [name, value] : object) width = std::max(width, Width(name));
    out += kPsCrLf;
    for (const auto& [name, value] : object) {
      // An empty value leaves "Name :", because the blank after the colon is trimmed too.
      out += RightTrimmed(Padded(name, width, false) + " : " + value) + kPsCrLf;
    }
  }
  return out.empty() ? out : out + kPsCrLf;
}

// "{a, b}", as PowerShell shows a list in a cell.
std::string Braced(const std::vector<std::string>& items) {
  // No items give "{}", which is how an empty list appears in the reports.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out + "}";
}

ToolOutput Printed(std::string text) {
  ToolOutput output;
  output.out = std::move(text);
  return output;
}

// ---- Get-Process ----------------------------------------------------------------------------

// The names of "Get-Process -Name 'a', 'b' …".
std::vector<std::string> ProcessNames(std::string_view script) {
  // Reads quoted names for as long as commas join them, so "-Name 'a', 'b' -ErrorAction" gives a
  // and b. It stops without an error at an unquoted word or an unclosed quote and returns the
  // names read up to there.
  std::vector<std::string> names;
  const size_t at = script.find("-Name");
  if (at == std::string_view::npos) return names;
  std::string_view rest = script.substr(at + 5);
  for (;;) {
    const size_t first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos || rest[first] != '\'') break;
    const size_t close = rest.find('\'', first + 1);
    if (close == std::string_view::npos) break;
    names.emplace_back(rest.substr(first + 1, close - first - 1));
    rest = rest.substr(close + 1);
    const size_t comma = rest.find_first_not_of(" \t");
    // Without a comma the list is over, and what follows belongs to another parameter.
    if (comma == std::string_view::npos || rest[comma] != ',') break;
    rest = rest.substr(comma + 1);
  }
  return names;
}

// Drops the extension in any letter case, "Tool.EXE" giving "Tool", because the names in the
// script are compared without it.
std::string ProcessName(std::string_view image) {
  return std::string(
      strings::EndsWithIgnoreAsciiCase(image, ".exe") ? image.substr(0, image.size() - 4) : image);
}

// "21.03.2026 14:02:11": the local time as the Russian culture writes it.
std::string StartTimeText(WallTime t) {
  const std::string local = timefmt::FormatLocalMillis(t);  // "2026-03-21 14:02:11.123"
  // Relies on the fixed layout shown above: day at 8, month at 5, year at 0, and eight characters
  // of time from 11, which leaves the milliseconds out.
  return local.substr(8, 2) + "." + local.substr(5, 2) + "." + local.substr(0, 4) + " " +
         local.substr(11, 8);
}

// Lists the running processes whose names the script asks for. Names that match nothing are passed
// over silently, and several processes of one name get a row each.
ToolOutput ProcessScript(std::string_view script) {
  const std::vector<std::string> wanted = ProcessNames(script);
  Result<std::vector<ProcessEntry>> processes = Snapshot();
  // -ErrorAction SilentlyContinue: a list that cannot be read shows nothing.
  if (!processes || wanted.empty()) return Printed({});
  std::vector<Row> rows;
  for (const ProcessEntry& p : *processes) {
    const std::string name = ProcessName(p.image_name);
    if (std::ranges::none_of(wanted, [&](const std::string& w) {
          return strings::EqualsIgnoreAsciiCase(w, name);
        })) {
      continue;
    }
    const ProcessFigures figures = ReadProcessFigures(p.pid);
    std::string cpu;
    if (figures.cpu_seconds) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", *figures.cpu_seconds);
      cpu = buf;
      // The decimal mark follows the same culture as the start time, so 3.5 seconds are shown as
      // "3,50".
      std::ranges::replace(cpu, '.', ',');
    }
    std::string started;
    // The start time is shown only along with a processor time. A process whose figures cannot be
    // read keeps both cells blank, even if it can be opened.
    if (Result<ProcessHandle> handle = OpenProcess(p.pid); handle && figures.cpu_seconds) {
      started = StartTimeText(handle->CreationTime());
    }
    rows.push_back({std::to_string(p.pid), name,
                    figures.working_set_bytes ? std::to_string(*figures.working_set_bytes) : "",
                    cpu, started});
  }
  const std::string table = Table(
      {{"Id", true}, {"ProcessName"}, {"WorkingSet", true}, {"CPU", true}, {"StartTime"}}, rows);
  // The encoding has to come last: the column widths are measured on UTF-8, and converted bytes
  // would be miscounted. This is the one report converted here; the others are printed as UTF-8.
  return Printed(EncodeOem(table.empty() ? table : table + kPsCrLf));
}

// ---- DNS ------------------------------------------------------------------------------------

std::string FamilyName(IpFamily family) { return family == IpFamily::kIpv6 ? "IPv6" : "IPv4"; }

// If an index occurs twice, the first alias stays, because emplace does not overwrite.
std::map<uint32_t, std::string> Aliases(const std::vector<InterfaceRow>& rows) {
  std::map<uint32_t, std::string> aliases;
  for (const InterfaceRow& row : rows) aliases.emplace(row.index, row.alias);
  return aliases;
}

// Prints one row for each interface and address family, joining three sources by interface index.
// Without the interface or address tables there is no section at all, while a failed adapter query
// only leaves the server lists empty.
std::string ServerAddresses(const Context& ctx) {
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx);
  Result<std::vector<IpInterfaceRow>> entries = IpInterfaceTable(ctx, IpFamily::kUnspecified);
  if (!rows || !entries) return {};
  std::map<uint32_t, std::vector<netaddr::Address>> servers;
  if (Result<std::vector<AdapterAddresses>> adapters = AdaptersAddresses(ctx, false)) {
    for (const AdapterAddresses& a : *adapters) servers[a.index] = a.dns_servers;
  }
  const std::map<uint32_t, std::string> aliases = Aliases(*rows);
  std::vector<Row> table;
  for (const IpInterfaceRow& entry : *entries) {
    std::vector<std::string> listed;
    // Indexing the map adds an empty list for an interface without adapter data, so its row shows
    // "{}".
    for (const netaddr::Address& server : servers[entry.index]) {
      if (server.Is6() == (entry.family == IpFamily::kIpv6)) listed.push_back(server.ToString());
    }
    auto alias = aliases.find(entry.index);
    table.push_back({alias == aliases.end() ? "" : alias->second, std::to_string(entry.index),
                     FamilyName(entry.family), Braced(listed)});
  }
  return Table(
      {{"InterfaceAlias"}, {"InterfaceIndex", true}, {"AddressFamily"}, {"ServerAddresses"}},
      table);
}

std::string GlobalSetting() {
  std::vector<std::string> suffixes;
  // These two values are printed when the key or the value is absent or is not a number.
  uint32_t devolution = 1;
  uint32_t level = 0;
  if (Result<RegKey> key =
          OpenKey(Hive::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters")) {
    if (Result<RegValue> list = QueryValue(*key, "SearchList")) {
      if (Result<std::string> text = list->AsString()) {
        std::string item;
        // The added comma closes the last item, so "a.test, b.test" gives two suffixes. The blank
        // after the first comma ends an empty item, which is skipped.
        for (char c : *text + ",") {
          if (c == ',' || c == ' ') {
            if (!item.empty()) suffixes.push_back(std::move(item));
            // A moved-from string has an unspecified value, so it is cleared before the next item
            // is collected.
            item.clear();
          } else {
            item += c;
          }
        }
      }
    }
    if (Result<RegValue> v = QueryValue(*key, "UseDomainNameDevolution")) {
      devolution = v->AsDword().value_or(devolution);
    }
    if (Result<RegValue> v = QueryValue(*key, "DomainNameDevolutionLevel")) {
      level = v->AsDword().value_or(level);
    }
  }
  return List({{{"SuffixSearchList", Braced(suffixes)},
                {"UseDevolution", devolution != 0 ? "True" : "False"},
                {"DevolutionLevel", std::to_string(level)},
                {"PSComputerName", ""}}});
}

// Writes a WMI value as text, an array as its elements in braces by calling itself on each. Types
// without a case give an empty cell.
std::string VariantText(const wmi::Variant& v) {
  // The array flag is combined with the element type in vt, so it has to be tested first; the
  // switch below compares whole values and would not match.
  if ((v.vt & wmi::kVtArray) != 0) {
    std::vector<std::string> items;
    for (const wmi::Variant& e : v.elements) items.push_back(VariantText(e));
    return Braced(items);
  }
  switch (v.vt) {
    case wmi::kVtBstr:
      return strings::Utf16ToUtf8(v.text);
    case wmi::kVtBool:
      return v.bits != 0 ? "True" : "False";
    case wmi::kVtI2:
      // The cast to the type's own width brings back the sign: bits of 0xFFFF print as -1, not
      // 65535.
      return std::to_string(static_cast<int16_t>(v.bits));
    case wmi::kVtI4:
      return std::to_string(static_cast<int32_t>(v.bits));
    case wmi::kVtI8:
      return std::to_string(static_cast<int64_t>(v.bits));
    case wmi::kVtUI1:
    case wmi::kVtUI2:
    case wmi::kVtUI4:
    case wmi::kVtUI8:
      return std::to_string(v.bits);
    case wmi::kVtR8: {
      char buf[64];
      // The bits are the double's own representation, so they are reinterpreted; a numeric
      // conversion would print an unrelated large number.
      std::snprintf(buf, sizeof buf, "%g", std::bit_cast<double>(v.bits));
      return buf;
    }
    default:
      return {};
  }
}

// The effective NRPT's rules (the cmdletOutput of the call), one row each with the first rule's
// properties as columns; nothing when the call failed or gave no rule.
std::string NrptPolicy(const Context& ctx) {
  Result<wmi::NrptCall> call = wmi::CallEffectiveNrpt(ctx);
  if (!call || call->failed || !call->output) return {};
  // Points into the result held by call, which therefore has to outlive the use of the rules
  // below.
  const wmi::Variant* rules = nullptr;
  for (const wmi::Property& p : call->output->properties) {
    if (p.name == u"cmdletOutput") rules = &p.value;
  }
  if (rules == nullptr || rules->objects.empty()) return {};
  std::vector<Column> columns;
  for (const wmi::Property& p : rules->objects.front().properties) {
    columns.push_back({strings::Utf16ToUtf8(p.name)});
  }
  std::vector<Row> rows;
  for (const wmi::Object& rule : rules->objects) {
    // Starts with a blank cell for each column. A property this rule lacks stays blank, and one
    // the first rule did not have finds no column and is dropped.
    Row row(columns.size());
    for (const wmi::Property& p : rule.properties) {
      const std::string name = strings::Utf16ToUtf8(p.name);
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == name) row[i] = VariantText(p.value);
      }
    }
    rows.push_back(std::move(row));
  }
  return Table(columns, rows);
}

ToolOutput DnsScript() {
  const Context ctx = Context::Background();
  // The middle section is printed even if nothing could be read, with its defaults, so this report
  // is never empty.
  return Printed(ServerAddresses(ctx) + GlobalSetting() + NrptPolicy(ctx));
}

// ---- Get-NetAdapter -------------------------------------------------------------------------

std::string StatusText(uint32_t oper_status) {
  switch (oper_status) {
    case kIfOperUp:
      return "Up";
    case kIfOperDown:
      return "Disconnected";
    case kIfOperNotPresent:
      return "Not Present";
    default:
      return "Down";
  }
}

// "{6B29FC40-CA47-1067-B31D-00DD010662DA}" for a derived GUID; a recorded one as recorded.
std::string GuidText(const std::string& guid) {
  // A GUID of 36 characters has its hyphens but no braces. One already in braces has 38 and is
  // passed through unchanged.
  return guid.size() == 36 ? "{" + strings::AsciiUpper(guid) + "}" : guid;
}

// Prints the matching tunnel adapters as a list, followed by a table of IP interfaces. The list is
// filtered by description and alias, the table is not.
std::string AdapterScript() {
  const Context ctx = Context::Background();
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx);
  if (!rows) return {};
  std::vector<Properties> adapters;
  for (const InterfaceRow& row : *rows) {
    // Interfaces recorded as absent are left out of the list, though their aliases can still name
    // rows in the table below.
    if (row.presence == InterfacePresence::kAbsent) continue;
    if (!strings::ContainsIgnoreAsciiCase(row.description, "wintun") &&
        !strings::ContainsIgnoreAsciiCase(row.alias, "wintun") &&
        !strings::ContainsIgnoreAsciiCase(row.alias, "vantora")) {
      continue;
    }
    adapters.push_back(
        {{"Name", row.alias},
         {"InterfaceDescription", row.description},
         {"ifIndex", std::to_string(row.index)},
         {"Status", StatusText(row.oper_status)},
         {"MediaConnectionState", row.oper_status == kIfOperUp ? "Connected" : "Disconnected"},
         {"InterfaceGuid", GuidText(row.guid)},
         {"NetLuid", std::to_string(row.luid)},
         {"InterfaceType", std::to_string(row.if_type)},
         {"ifAlias", row.alias},
         {"ifDesc", row.description}});
  }
  std::string out = adapters.empty() ? std::string("No Wintun or Vantora adapter present") + kPsCrLf
                                     : List(adapters);
  Result<std::vector<IpInterfaceRow>> entries = IpInterfaceTable(ctx, IpFamily::kUnspecified);
  // The adapters already gathered are still printed when the second query fails.
  if (!entries) return out;
  const std::map<uint32_t, std::string> aliases = Aliases(*rows);
  std::vector<Row> table;
  for (const IpInterfaceRow& entry : *entries) {
    auto alias = aliases.find(entry.index);
    // The last cell is left blank, so the NlMtu column shows only its heading and dashes.
    table.push_back({alias == aliases.end() ? "" : alias->second, std::to_string(entry.index),
                     FamilyName(entry.family), entry.connected ? "Connected" : "Disconnected", ""});
  }
  return out + Table({{"InterfaceAlias"},
                      {"InterfaceIndex", true},
                      {"AddressFamily"},
                      {"ConnectionState"},
                      {"NlMtu", true}},
                     table);
}

// ---- Get-WinEvent ---------------------------------------------------------------------------

// The first `keep` events among the newest `newest` of `log` that `matches` selects, newest
// first; none when the log cannot be read.
std::vector<StoredEvent> Newest(std::string_view log, size_t newest, size_t keep,
                                bool (*matches)(const StoredEvent&)) {
  // The limit on age comes before the filter: a matching event older than the newest `newest` is
  // not found, even if fewer than `keep` were kept.
  Result<std::vector<StoredEvent>> events = ReadEventLog(log);
  if (!events) return {};
  // Times compare by seconds and then by nanoseconds. The stable sort leaves events of the same
  // instant in the order the log gave them.
  std::ranges::stable_sort(
      *events, [](const StoredEvent& a, const StoredEvent& b) { return a.time > b.time; });
  // Cutting is right only after the sort, when the oldest events stand at the end.
  if (events->size() > newest) events->resize(newest);
  std::vector<StoredEvent> kept;
  for (StoredEvent& e : *events) {
    if (kept.size() == keep) break;
    if (matches(e)) kept.push_back(std::move(e));
  }
  return kept;
}

std::string EventLine(const StoredEvent& e) {
  // The nanoseconds are cast to the clock's own unit, which may be coarser, since such a
  // conversion is not implicit.
  const WallTime at =
      WallTime(std::chrono::seconds(e.time.first)) +
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(e.time.second));
  // The first 19 characters end at the seconds, giving "[2026-03-21 14:02:11] [Provider] (ID 7):
  // message".
  return "[" + timefmt::FormatLocalMillis(at).substr(0, 19) + "] [" + e.provider + "] (ID " +
         std::to_string(e.id) + "): " + std::string(strings::TrimAsciiWhitespace(e.message));
}

std::string EventScript() {
  // Looks at the 200 newest System events and the 300 newest Application events and keeps up to 50
  // of each, so the report has at most 100 events. In the System log the provider has to match as
  // well as the message.
  std::vector<StoredEvent> events = Newest("System", 200, 50, [](const StoredEvent& e) {
    return e.provider == "Service Control Manager" &&
           strings::ContainsIgnoreAsciiCase(e.message, "vantora");
  });
  std::vector<StoredEvent> application = Newest("Application", 300, 50, [](const StoredEvent& e) {
    return strings::ContainsIgnoreAsciiCase(e.message, "vantora") ||
           strings::ContainsIgnoreAsciiCase(e.message, "xray");
  });
  std::ranges::move(application, std::back_inserter(events));
  if (events.empty()) {
    return std::string("(No matching Vantora service events found in recent Windows event logs)") +
           kPsCrLf;
  }
  // Each part is sorted already, but joined they are not. At equal times the stable sort puts
  // System events ahead of Application ones.
  std::ranges::stable_sort(
      events, [](const StoredEvent& a, const StoredEvent& b) { return a.time > b.time; });
  std::string out;
  for (const StoredEvent& e : events) out += EventLine(e) + kPsCrLf;
  return out;
}

bool Runs(std::string_view script, std::string_view command) {
  return script.find(command) != std::string_view::npos;
}

}  // namespace

// The first cmdlet found decides, so the order of the tests matters: a script naming both
// Get-DnsClientServerAddress and Get-NetAdapter gets the DNS report. The search is case-sensitive.
// An empty result means the script is not one of these, and RunPowershell then answers with its
// own error.
std::optional<ToolOutput> RunReportScript(std::string_view script) {
  if (Runs(script, "Get-WinEvent")) return Printed(EventScript());
  if (Runs(script, "Get-DnsClientServerAddress")) return DnsScript();
  if (Runs(script, "Get-NetAdapter")) return Printed(AdapterScript());
  if (Runs(script, "Get-Process")) return ProcessScript(script);
  return std::nullopt;
}

}  // namespace vantora::platform
