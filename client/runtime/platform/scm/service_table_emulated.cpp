/*
 * Finds, writes and reads the JSON row of each service and splits the command line stored in it.
 * Every access by name goes through ServiceTablePath, which checks the name and settles on one
 * file whatever its letter case. InstallService changes that file through UpdateTable, while
 * QueryService reads it into a record from which the pid and binary path lookups take their
 * answer. Members that are missing or of the wrong type fall back to defaults instead of failing
 * the read.
 */
#include <dirent.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/scm/service_name.h"
#include "client/runtime/platform/scm/service_table.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

uint32_t U32(const json& j, const char* key, uint32_t fallback = 0) {
  auto it = j.find(key);
  // The range is tested on the 64-bit value because a narrowing read would wrap: 4294967296 would
  // come out as 0 rather than as the fallback.
  if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
    return fallback;
  }
  return it->get<uint32_t>();
}

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Used both for the row itself and for each entry of "statuses". The values are positional, so
// their order has to match the fields of ServiceStatus.
ServiceStatus StatusFrom(const json& j) {
  return ServiceStatus{U32(j, "state", kServiceStopped),
                       U32(j, "accepts"),
                       U32(j, "checkPoint"),
                       U32(j, "waitHint"),
                       U32(j, "exitCode"),
                       U32(j, "serviceExitCode")};
}

}  // namespace

Result<std::filesystem::path> ServiceTablePath(std::string_view name) {
  if (!IsServiceName(name)) {
    return Error::Win(win::kErrorInvalidParameter,
                      "invalid service name \"" + std::string(name) + "\"");
  }
  const std::filesystem::path folder = MachinePath("scm");
  const std::string wanted = std::string(name) + ".json";
  // File names here may be case-sensitive, so the folder is scanned: with "Spooler.json" present,
  // "SPOOLER" resolves to that file and not to a second one. Without a match, or without the
  // folder, the path is built from the name as given and may not exist yet.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (::strcasecmp(entry->d_name, wanted.c_str()) == 0) {
        // The path is built before closedir because the entry belongs to the directory stream.
        std::filesystem::path found = folder / entry->d_name;
        ::closedir(dir);
        return found;
      }
    }
    ::closedir(dir);
  }
  return folder / wanted;
}

Status InstallService(std::string_view name, const ServiceConfig& config) {
  Result<std::filesystem::path> path = ServiceTablePath(name);
  if (!path) return path.error();
  // Members not assigned here, such as "pid" and "statuses", survive a reconfiguration.
  return UpdateTable(*path, [&](json& table) -> Status {
    if (!table.is_object()) table = json::object();
    table["name"] = std::string(name);
    table["displayName"] = config.display_name.empty() ? std::string(name) : config.display_name;
    table["type"] = 0x10;
    table["binaryPath"] = config.binary_path;
    table["startType"] = config.start_type;
    // Only a row without a state is set to stopped, so reconfiguring a running service does not
    // change what it reports.
    if (!table.contains("state")) table["state"] = kServiceStopped;
    return OkStatus();
  });
}

Result<ServiceRecord> QueryService(std::string_view name) {
  Result<std::filesystem::path> path = ServiceTablePath(name);
  if (!path) return path.error();
  std::error_code ec;
  // With an error code argument exists does not throw; a path that cannot be examined is reported
  // as not installed too.
  if (!std::filesystem::exists(*path, ec)) {
    return Error::Win(
        win::kErrorServiceDoesNotExist,
        "The specified service does not exist as an installed service: " + std::string(name));
  }
  Result<json> table = ReadTable(*path);
  if (!table) return table.error();
  ServiceRecord record;
  record.name = Text(*table, "name");
  // The file name stands in for a missing name; stem drops only the last extension, so "a.b.json"
  // gives "a.b".
  if (record.name.empty()) record.name = path->stem().string();
  record.config.display_name = Text(*table, "displayName");
  record.config.binary_path = Text(*table, "binaryPath");
  record.config.start_type = U32(*table, "startType", 2);
  record.status = StatusFrom(*table);
  record.pid = static_cast<pid_t>(U32(*table, "pid"));
  if (auto it = table->find("statuses"); it != table->end() && it->is_array()) {
    for (const json& s : *it) record.statuses.push_back(StatusFrom(s));
  }
  return record;
}

Result<pid_t> ServicePid(std::string_view name) {
  Result<ServiceRecord> record = QueryService(name);
  if (!record) return record.error();
  // A pid left in the row of a stopped service is ignored.
  return record->status.state == kServiceStopped ? 0 : record->pid;
}

Result<std::string> ServiceBinaryPath(std::string_view name) {
  Result<ServiceRecord> record = QueryService(name);
  if (!record) return record.error();
  return record->config.binary_path;
}

// Only a quote at the very start of the program is special; later ones are ordinary characters.
// The line "/opt/a b/core" --service, with its path quoted, gives /opt/a b/core and --service,
// while prog "a b" gives three pieces: prog, "a and b".
Result<std::vector<std::string>> SplitServiceCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < line.size() && blank(line[i])) ++i;
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) {
      return Error::Win(win::kErrorInvalidParameter, "service command line: unclosed quote");
    }
    out.emplace_back(line.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // After trailing blanks nothing is left between start and i, so no empty argument is added.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  // An empty pair of quotes yields an empty first item, which is refused like a blank line.
  if (out.empty() || out.front().empty()) {
    return Error::Win(win::kErrorInvalidParameter, "service command line names no program");
  }
  return out;
}

}  // namespace vantora::platform
