// Tables and clearing the machine.
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::machine_tool {
namespace {

using nlohmann::json;

// A table path stays below the root: relative, without "..".
std::optional<std::filesystem::path> TablePath(const std::string& text) {
  // Normalising first folds inner ".." parts, so "net/../wfp/a" becomes "wfp/a" and passes, while
  // "net/../../a" becomes "../a" and is refused by the loop below.
  std::filesystem::path relative = std::filesystem::path(text).lexically_normal();
  if (text.empty() || relative.is_absolute() || relative.empty()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return MachinePath(relative);
}

std::optional<json> ParseJson(const std::string& text) {
  // The false turns exceptions off, so a syntax error comes back as a discarded value and the
  // caller can answer with a usage message.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

int TableCommand(const std::string& verb, const Args& args) {
  // dump and reap take the path alone, put adds a document, and set adds a pointer and a document.
  const size_t wanted = verb == "put" ? 2 : verb == "set" ? 3 : 1;
  if (args.size() != wanted) return Usage(verb + ": wrong number of arguments");
  std::optional<std::filesystem::path> path = TablePath(args[0]);
  if (!path) return Usage("a table is a path below the machine root: " + args[0]);

  if (verb == "dump" || verb == "reap") {
    Result<json> table = verb == "dump" ? ReadTable(*path) : ReadLiveTable(*path);
    if (!table) return Fail(table.error().Text());
    std::cout << table->dump(2) << "\n";
    return 0;
  }
  // The document is the last argument of both put and set. It is parsed before the store is
  // touched, so bad text changes nothing.
  std::optional<json> value = ParseJson(args.back());
  if (!value) return Usage("not a JSON document: " + args.back());
  if (verb == "put") {
    Status s = WriteTable(*path, *value);
    return s ? 0 : Fail(s.error().Text());
  }
  const std::string& pointer = args[1];
  // An empty pointer is allowed and names the whole table, so set then replaces the entire
  // document.
  if (!pointer.empty() && pointer[0] != '/') return Usage("a JSON pointer starts with '/'");
  Status s = UpdateTable(*path, [&](json& table) -> Status {
    try {
      // Missing members are created on the way: "/a/b" set to 1 on {} gives {"a":{"b":1}}. A bad
      // escape such as "/a~2", or a non-numeric index into an array, throws and becomes an error
      // status.
      table[json::json_pointer(pointer)] = *value;
    } catch (const json::exception& e) {
      return Error::WithText("invalid_pointer", e.what());
    }
    return OkStatus();
  });
  return s ? 0 : Fail(s.error().Text());
}

int ClearCommand(const Args& args) {
  if (!args.empty()) return Usage("clear takes no arguments");
  const std::filesystem::path root = MachineRoot();
  // Clearing removes everything under the root, so it must look like a machine root: the names
  // the emulation uses, nothing else. A mistyped root (a home folder, /var/lib) is refused.
  static const std::set<std::string> kKnown = {
      "registry", "wfp",  "net",   "scm",   "devices.json",   "wmi",   "eventlog",    "identity",
      "acl",      "jobs", "pipes", "dpapi", "processes.json", "tools", "faults.json", "machine-id",
      "launched", "dialogs.json"};
  std::error_code ec;
  // A root that does not exist counts as already cleared.
  if (!std::filesystem::is_directory(root, ec)) return 0;
  // The names are all checked before the first removal, so one foreign entry leaves the directory
  // as it was.
  std::vector<std::filesystem::path> children;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().native();
    std::string stem = name;
    // A lock file is judged by the name it locks: "registry.lock" has 13 characters and is cut to
    // the 8 of "registry". Dot names pass whatever they are.
    if (stem.ends_with(".lock")) stem.resize(stem.size() - 5);
    if (!kKnown.contains(stem) && !name.starts_with(".")) {
      return Fail("refusing to clear " + root.native() + ": \"" + name +
                  "\" is not part of an emulated machine");
    }
    children.push_back(entry.path());
  }
  // If the root could not be opened, the loop above ran zero times and the reason is in ec.
  if (ec) return Fail("cannot list " + root.native() + ": " + ec.message());
  // Removal stops at the first failure, with earlier children already gone. The root directory
  // itself stays.
  for (const auto& child : children) {
    std::filesystem::remove_all(child, ec);
    if (ec) return Fail("cannot remove " + child.native() + ": " + ec.message());
  }
  return 0;
}

}  // namespace vantora::platform::machine_tool
