// The registry as JSON, for seeding a test machine, dumping it, and the fault mutations that
// change it between two reads. These go straight to the store: no fault rule counts them.
//
// A value: {"type": "REG_SZ", "data": "text"} (also REG_EXPAND_SZ, REG_LINK);
//   {"type": "REG_DWORD", "data": 5} (REG_DWORD_BIG_ENDIAN, REG_QWORD);
//   {"type": "REG_MULTI_SZ", "data": ["a", "b"]}; any other type, given by name or number:
//   {"type": "REG_BINARY", "data": "00ff"} (hex); any type with raw bytes:
//   {"type": 1, "hex": "4100"} (dumps use this where the typed form would change the bytes).
// A seed or dump: {"HKLM\\SOFTWARE\\X": {"Name": <value>, ...}, "HKCU\\Software\\Y": {}} — every
//   key listed is created, with the values given.
// A mutation patch has exactly one member:
//   {"set_value": {"key": "HKLM\\...", "name": "N", "type": ..., "data": ...}}
//   {"delete_value": {"key": "HKLM\\...", "name": "N"}}
//   {"create_key": "HKLM\\..."}   {"delete_key": "HKLM\\..."} (the whole tree)
//   {"seed": <seed>}
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/registry/reg_value.h"

namespace vantora::platform {

Result<RegValue> RegValueFromJson(const nlohmann::json& j);
nlohmann::json RegValueToJson(const RegValue& value);

Status SeedRegistry(const nlohmann::json& seed);
// Every key at and below `key_path` ("HKLM", "HKCU\\Software\\Vantora") with its values.
Result<nlohmann::json> DumpRegistry(std::string_view key_path);

Status ApplyRegistryPatch(const std::string& patch_json);

}  // namespace vantora::platform
