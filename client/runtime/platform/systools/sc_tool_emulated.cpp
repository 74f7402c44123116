/*
 * Answers `sc query` and `sc qc` from a folder of JSON files, one per service. Each command finds
 * its services through FindService, which lists the folder and reads the matching file afresh, so
 * nothing is cached between lookups. The printers then take single members through Text and Field,
 * which supply a default when a member is missing or of the wrong type, so a sparse file still
 * gives a full report.
 */
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/scm/service_name.h"
#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

constexpr uint32_t kStateStopped = 1;

constexpr char kCrLf[] = "\r\n";

std::filesystem::path ScmFolder() { return MachinePath("scm"); }

std::vector<std::string> ServiceFiles() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(ScmFolder().c_str());
  // A folder that cannot be opened counts as a machine without services, not as an error.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view file(entry->d_name);
    // Skips ".", ".." and hidden files, and whatever is not a service table.
    if (file.starts_with('.') || !file.ends_with(".json")) continue;
    // Drops the five characters of ".json", leaving the service name.
    names.emplace_back(file.substr(0, file.size() - 5));
  }
  ::closedir(dir);
  // readdir gives no particular order; sorting without regard to case keeps the listing steady.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strings::AsciiLower(a) < strings::AsciiLower(b);
  });
  return names;
}

std::string Text(const json& entry, const char* name, const std::string& fallback) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : fallback;
}

struct Service {
  std::string name;
  json entry;
};

// Service names compare case-insensitively, as the service control manager compares them.
std::optional<Service> FindService(std::string_view wanted) {
  // Anything but a service name cannot be installed and so does not exist.
  if (!IsServiceName(wanted)) return std::nullopt;
  for (const std::string& file : ServiceFiles()) {
    // The wanted name is only compared, never made part of a path. The path is built from the file
    // name found in the folder, so its spelling on disk is kept.
    if (strings::AsciiLower(file) != strings::AsciiLower(wanted)) continue;
    Result<json> entry = ReadTable(ScmFolder() / (file + ".json"));
    // A table that cannot be read, or is not a JSON object, makes the service look as if it were
    // not installed.
    if (!entry || !entry->is_object()) return std::nullopt;
    // Braces evaluate their items from left to right, so the name is read before the entry is
    // moved away. The file name serves when the table gives none.
    return Service{Text(*entry, "name", file), std::move(*entry)};
  }
  return std::nullopt;
}

// The parser stores non-negative integers as unsigned, so a negative number, a fraction or a
// quoted number falls back to the default.
uint64_t Field(const json& entry, const char* name, uint64_t fallback = 0) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_number_unsigned()) return fallback;
  return it->get<uint64_t>();
}

std::string Hex(uint64_t value, bool prefix) {
  char buf[32];
  std::snprintf(buf, sizeof buf, prefix ? "0x%llx" : "%llx",
                static_cast<unsigned long long>(value));
  return buf;
}

std::string_view TypeText(uint64_t type) {
  // The interactive flag 0x100 is masked out before the match: 0x110 still reads as
  // WIN32_OWN_PROCESS, and PrintStatus adds the "(interactive)" mark itself.
  switch (type & ~uint64_t{0x100}) {
    case 0x1:
      return "KERNEL_DRIVER";
    case 0x2:
      return "FILE_SYSTEM_DRIVER";
    case 0x10:
      return "WIN32_OWN_PROCESS";
    case 0x20:
      return "WIN32_SHARE_PROCESS";
    case 0x50:
      return "USER_OWN_PROCESS";
    case 0x60:
      return "USER_SHARE_PROCESS";
    default:
      return "";
  }
}

std::string_view StateText(uint64_t state) {
  static constexpr std::string_view kNames[] = {
      "",        "STOPPED",          "START_PENDING", "STOP_PENDING",
      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  // The table is indexed by the state number, so its order matters: 4 gives RUNNING. A number past
  // the end gives no text, but the caller still prints the number.
  return state < std::size(kNames) ? kNames[state] : "";
}

void Line(std::string& out, std::string_view label, const std::string& value) {
  std::string padded(label);
  // Pads labels to 19 characters so that the colons line up; the max keeps a longer label from
  // being cut.
  padded.resize(std::max<size_t>(padded.size(), 19), ' ');
  out.append("        ").append(padded).append(": ").append(value).append(kCrLf);
}

void PrintStatus(std::string& out, const Service& service, bool with_display_name) {
  const json& e = service.entry;
  out.append("SERVICE_NAME: ").append(service.name).append(kCrLf);
  if (with_display_name) {
    out.append("DISPLAY_NAME: ").append(Text(e, "displayName", service.name)).append(kCrLf);
  }
  // An absent type reads as 0x10, the same default QueryConfig uses, so both commands agree on a
  // sparse table.
  const uint64_t type = Field(e, "type", 0x10);
  std::string type_text = Hex(type, false) + "  " + std::string(TypeText(type));
  if (type & 0x100) type_text += "  (interactive)";
  Line(out, "TYPE", type_text);
  const uint64_t state = Field(e, "state", kStateStopped);
  Line(out, "STATE", std::to_string(state) + "  " + std::string(StateText(state)));
  // The controls line is printed only for a service that is not stopped. With accepts 0x45, bits
  // 0x1 and 0x4 are set and 0x2 is not, which gives (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN).
  if (state != kStateStopped) {
    const uint64_t accepts = Field(e, "accepts");
    out.append(32, ' ')
        .append("(")
        .append(accepts & 0x1 ? "STOPPABLE" : "NOT_STOPPABLE")
        .append(", ")
        .append(accepts & 0x2 ? "PAUSABLE" : "NOT_PAUSABLE")
        .append(", ")
        .append(accepts & 0x4 ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN")
        .append(")")
        .append(kCrLf);
  }
  const uint64_t exit_code = Field(e, "exitCode");
  const uint64_t service_exit_code = Field(e, "serviceExitCode");
  // Exit codes appear in decimal and in hexadecimal: 1066 prints as "1066  (0x42a)".
  Line(out, "WIN32_EXIT_CODE", std::to_string(exit_code) + "  (" + Hex(exit_code, true) + ")");
  Line(out, "SERVICE_EXIT_CODE",
       std::to_string(service_exit_code) + "  (" + Hex(service_exit_code, true) + ")");
  Line(out, "CHECKPOINT", Hex(Field(e, "checkPoint"), true));
  Line(out, "WAIT_HINT", Hex(Field(e, "waitHint"), true));
}

ToolOutput QueryOne(const std::string& name) {
  ToolOutput result;
  std::optional<Service> service = FindService(name);
  if (!service) {
    // The failure text goes to standard output, so a caller that reads only standard error sees
    // nothing; the exit code carries the failure too.
    result.exit_code = static_cast<int>(win::kErrorServiceDoesNotExist);
    result.out = std::string("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:") + kCrLf +
                 kCrLf + "The specified service does not exist as an installed service." + kCrLf +
                 kCrLf;
    return result;
  }
  result.out.append(kCrLf);
  PrintStatus(result.out, *service, false);
  result.out.append(kCrLf);
  return result;
}

std::string_view StartTypeText(uint64_t start_type) {
  static constexpr std::string_view kNames[] = {"BOOT_START", "SYSTEM_START", "AUTO_START",
                                                "DEMAND_START", "DISABLED"};
  return start_type < std::size(kNames) ? kNames[start_type] : "";
}

// "sc qc <service>": the service's configuration.
ToolOutput QueryConfig(const std::string& name) {
  ToolOutput result;
  std::optional<Service> service = FindService(name);
  if (!service) {
    result.exit_code = static_cast<int>(win::kErrorServiceDoesNotExist);
    result.out = std::string("[SC] OpenService FAILED 1060:") + kCrLf + kCrLf +
                 "The specified service does not exist as an installed service." + kCrLf + kCrLf;
    return result;
  }
  const json& e = service->entry;
  const uint64_t type = Field(e, "type", 0x10);
  // A table without a start type is reported as 2, AUTO_START.
  const uint64_t start_type = Field(e, "startType", 2);
  std::string& out = result.out;
  out.append("[SC] QueryServiceConfig SUCCESS").append(kCrLf).append(kCrLf);
  out.append("SERVICE_NAME: ").append(service->name).append(kCrLf);
  Line(out, "TYPE", Hex(type, false) + "  " + std::string(TypeText(type)));
  Line(out, "START_TYPE",
       std::to_string(start_type) + "   " + std::string(StartTypeText(start_type)));
  // This line, the load order group, the tag, the dependencies and the account are constants; the
  // service table has no say in them.
  Line(out, "ERROR_CONTROL", "1   NORMAL");
  Line(out, "BINARY_PATH_NAME", Text(e, "binaryPath", ""));
  Line(out, "LOAD_ORDER_GROUP", "");
  Line(out, "TAG", "0");
  Line(out, "DISPLAY_NAME", Text(e, "displayName", service->name));
  Line(out, "DEPENDENCIES", "");
  Line(out, "SERVICE_START_NAME", "LocalSystem");
  return result;
}

// Without a name sc lists the active services.
ToolOutput QueryAll() {
  ToolOutput result;
  for (const std::string& file : ServiceFiles()) {
    std::optional<Service> service = FindService(file);
    // FindService may come back empty even for a listed file, when its name is not a service name
    // or its table is unreadable; such files are passed over. A missing state counts as stopped
    // and is left out as well.
    if (!service || Field(service->entry, "state", kStateStopped) == kStateStopped) continue;
    result.out.append(kCrLf);
    PrintStatus(result.out, *service, true);
  }
  result.out.append(kCrLf);
  return result;
}

}  // namespace

ToolOutput RunSc(const std::vector<std::string>& args) {
  // The emptiness test must come before args[0] is read. A "query" with more than one further
  // argument matches neither return and ends at the usage text.
  if (!args.empty() && strings::AsciiLower(args[0]) == "query") {
    if (args.size() == 1) return QueryAll();
    if (args.size() == 2) return QueryOne(args[1]);
  }
  // Unlike "query", "qc" has no form without a service name.
  if (args.size() == 2 && strings::AsciiLower(args[0]) == "qc") return QueryConfig(args[1]);
  ToolOutput usage;
  usage.exit_code = win::kErrorInvalidCommandLine;
  usage.err = "sc stand-in: only \"sc query [service]\" and \"sc qc <service>\" are available\n";
  return usage;
}

}  // namespace vantora::platform
