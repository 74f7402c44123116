// The registry, through the same port product code uses (fault rules apply), except seeding and
// dumping, which stand outside the machine.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/registry/reg_patch.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform::machine_tool {
namespace {

using nlohmann::json;

// Reads and edits the emulated registry for the reg verbs. RegCommand cuts off the verb; get, set
// and the deletion of one value reach their key through Open, while dump and seed exchange whole
// JSON documents without opening a key here. Open creates the key only when asked to, which set
// does. For set, DataArgument first turns the command-line text into JSON, and RegValueFromJson
// makes the registry value from that.
Result<RegKey> Open(const std::string& path, bool create) {
  Result<RegKeyPath> parsed = ParseRegKeyPath(path);
  if (!parsed) return parsed.error();
  if (!create) return OpenKey(parsed->hive, parsed->subkey, {.access = kKeyAllAccess});
  Result<RegCreated> created = CreateKey(parsed->hive, parsed->subkey);
  if (!created) return created.error();
  return std::move(created->key);
}

// Reports no error itself: text that does not fit the type is passed on as it is, or as a
// discarded JSON value, and judging it is left to RegValueFromJson.
json DataArgument(uint32_t type, const std::string& text) {
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
      return text;
    case kRegDword:
    case kRegDwordBigEndian:
    case kRegQword: {
      json number = json::parse(text, nullptr, false);
      // Takes plain decimals such as 16. "-1" parses as a signed number and "1.5" as a float, so
      // neither is accepted here, and "0x10" is not JSON and goes on to the hexadecimal path.
      if (number.is_number_unsigned()) return number;
      uint64_t value = 0;
      // The min keeps the start inside a text shorter than two characters. The conversion runs
      // before the prefix is checked, so value counts only if the whole condition below holds:
      // "0x1F" gives 31, while "0x1G" stops at the G and falls through.
      auto [ptr, ec] = std::from_chars(text.data() + std::min<size_t>(2, text.size()),
                                       text.data() + text.size(), value, 16);
      if (text.starts_with("0x") && text.size() > 2 && ec == std::errc() &&
          ptr == text.data() + text.size()) {
        return value;
      }
      return text;  // refused with a clear message by RegValueFromJson
    }
    case kRegMultiSz:
      return json::parse(text, nullptr, false);
    default:
      return text;
  }
}

int Dump(const Args& args) {
  if (args.size() > 1) return Usage("reg dump [KEY]");
  json out = json::object();
  // Either branch yields a temporary list, which the range-for keeps alive for the whole loop.
  for (const std::string& root : args.empty() ? Args{"HKLM", "HKU"} : args) {
    Result<json> dump = DumpRegistry(root);
    if (!dump) return Failed(dump.error());
    // Merges by top-level key, a later dump replacing an equal key. Printing waits until all roots
    // are read, so a failure leaves no partial document on standard output.
    out.update(*dump);
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}

int Seed(const Args& args) {
  if (args.size() != 1) return Usage("reg seed FILE|-");
  std::optional<json> seed = ReadJsonArgument(args[0]);
  if (!seed) return 1;
  Status s = SeedRegistry(*seed);
  return s ? 0 : Failed(s.error());
}

}  // namespace

int RegCommand(const Args& args) {
  if (args.empty()) return Usage("reg needs a verb");
  const std::string& verb = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (verb == "dump") return Dump(rest);
  if (verb == "seed") return Seed(rest);
  if (verb == "get") {
    if (rest.size() != 2) return Usage("reg get KEY NAME");
    Result<RegKey> key = Open(rest[0], false);
    if (!key) return Failed(key.error());
    Result<RegValue> value = QueryValue(*key, rest[1]);
    if (!value) return Failed(value.error());
    std::cout << RegValueToJson(*value).dump() << "\n";
    return 0;
  }
  if (verb == "set") {
    if (rest.size() != 4) return Usage("reg set KEY NAME TYPE DATA");
    std::optional<uint32_t> type = ParseRegType(rest[2]);
    if (!type) return Usage("unknown value type " + rest[2]);
    // Type and data are checked before the key is opened with create set, so a refused value does
    // not leave a new, empty key behind.
    Result<RegValue> value =
        RegValueFromJson({{"type", *type}, {"data", DataArgument(*type, rest[3])}});
    if (!value) return Failed(value.error());
    Result<RegKey> key = Open(rest[0], true);
    if (!key) return Failed(key.error());
    Status s = SetValue(*key, rest[1], *value);
    return s ? 0 : Failed(s.error());
  }
  if (verb == "delete") {
    if (rest.size() != 1 && rest.size() != 2) return Usage("reg delete KEY [NAME]");
    if (rest.size() == 2) {
      // Opened without create, so deleting a value never makes the key it was looked for in.
      Result<RegKey> key = Open(rest[0], false);
      if (!key) return Failed(key.error());
      Status s = DeleteValue(*key, rest[1]);
      return s ? 0 : Failed(s.error());
    }
    Result<RegKeyPath> parsed = ParseRegKeyPath(rest[0]);
    if (!parsed) return Failed(parsed.error());
    // Goes from the hive's root with the full subkey path instead of opening the key, because the
    // key itself has to go along with everything below it.
    Status s = DeleteTree(RegKey::Root(parsed->hive), parsed->subkey);
    return s ? 0 : Failed(s.error());
  }
  return Usage("unknown reg verb \"" + verb + "\"");
}

}  // namespace vantora::platform::machine_tool
