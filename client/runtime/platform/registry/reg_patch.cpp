/*
 * Converts registry contents to and from JSON and applies the changes a JSON patch describes,
 * working through reg_core on keys opened from their full paths. A patch is parsed, dispatched on
 * its single member name and turned into a write, a removal, a key creation or a whole seed.
 * Seeding walks key paths and decodes each value before writing it; dumping walks the tree and
 * encodes each value it reads. The two value converters are meant as inverses, so a dump can serve
 * as a seed. Changes land one at a time: an error stops the work, and what was already written
 * stays.
 */
#include "client/runtime/platform/registry/reg_patch.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/registry/reg_core.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

// Malformed JSON gets one Win32 code and a common prefix, while errors from path parsing and from
// the store pass through with their own codes.
Error Invalid(std::string_view what) {
  return Error::Win(win::kErrorInvalidParameter, "registry JSON: " + std::string(what));
}

// Writes two lower-case digits per byte, high half first, so 0x4f becomes "4f". No bytes give an
// empty string, which Unhex turns back into no bytes.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Accepts either letter case but no separators or "0x" prefix. Odd length or a foreign character
// gives nullopt, whereas empty text is valid and gives an empty vector; callers must keep the two
// apart.
std::optional<std::vector<uint8_t>> Unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "f0" this is 15 << 4 | 0 = 240; the shift binds tighter than the OR.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Splits the full path into hive and subkey and resolves the subkey from the hive's root. With
// `create` false the call is a plain open, which the dump and delete_value rely on so as not to
// make keys.
Result<RegKey> OpenRaw(const Context& ctx, std::string_view key_path, bool create) {
  Result<RegKeyPath> parsed = ParseRegKeyPath(key_path);
  if (!parsed) return parsed.error();
  RegOpenOptions options{.access = kKeyAllAccess};
  return reg_core::Resolve(ctx, RegKey::Root(parsed->hive), parsed->subkey, options, create, false,
                           nullptr);
}

// Works from the hive's root and the subkey path without opening the key first; `tree` takes the
// subkeys along.
Status DeleteRaw(const Context& ctx, std::string_view key_path) {
  Result<RegKeyPath> parsed = ParseRegKeyPath(key_path);
  if (!parsed) return parsed.error();
  return reg_core::RemoveKey(ctx, RegKey::Root(parsed->hive), parsed->subkey, /*tree=*/true);
}

// Adds this key and then, depth first, its subkeys to one flat object indexed by full path, not
// nested by level. On failure `out` keeps the keys gathered so far, so a caller must discard it.
Status DumpKey(const RegKey& key, json& out) {
  json values = json::object();
  Result<std::vector<std::string>> names = reg_core::ListValues(key);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    Result<RegValue> value = reg_core::ReadValue(key, name, kRegMaxValueBytes);
    // An unreadable value ends the whole dump instead of being left out, so a successful dump has
    // no silent gaps.
    if (!value) return value.error();
    values[name] = RegValueToJson(*value);
  }
  // Stored even when there are no values: the key then appears as {} and a seed made from the dump
  // creates it again.
  out[key.PathText()] = std::move(values);
  Result<std::vector<std::string>> subkeys = reg_core::ListSubkeys(key);
  if (!subkeys) return subkeys.error();
  for (const std::string& name : *subkeys) {
    // Link keys are dumped as themselves, never followed (a link may point back up).
    RegOpenOptions options{.access = kKeyAllAccess, .open_link = true};
    Result<RegKey> child =
        reg_core::Resolve(Context::Background(), key, name, options, false, false, nullptr);
    if (!child) return child.error();
    if (Status s = DumpKey(*child, out); !s) return s;
  }
  return OkStatus();
}

}  // namespace

// Members other than the type and its data are ignored, which lets set_value pass its whole body,
// "key" and "name" included.
Result<RegValue> RegValueFromJson(const json& j) {
  // The equality is true when both "data" and "hex" are present and when neither is, so exactly
  // one gets through. This check has to come first, because operator[] on a const json requires
  // the member to exist.
  if (!j.is_object() || !j.contains("type") || (j.contains("data") == j.contains("hex"))) {
    return Invalid("a value needs \"type\" and either \"data\" or \"hex\"");
  }
  std::optional<uint32_t> type;
  if (j["type"].is_string()) type = ParseRegType(j["type"].get<std::string>());
  if (j["type"].is_number_unsigned()) type = j["type"].get<uint32_t>();
  if (!type) return Invalid("unknown type " + j["type"].dump());
  // Handled before the switch on type, so raw bytes are not held to the type's usual size: a
  // REG_DWORD of three bytes can be restored this way.
  if (j.contains("hex")) {
    std::optional<std::vector<uint8_t>> bytes;
    if (j["hex"].is_string()) bytes = Unhex(j["hex"].get<std::string>());
    if (!bytes) return Invalid("\"hex\" must be hex digits");
    return RegValue{*type, std::move(*bytes)};
  }
  const json& data = j["data"];
  switch (*type) {
    case kRegSz:
    case kRegExpandSz:
    case kRegLink: {
      if (!data.is_string()) return Invalid("string data expected");
      std::string text = data.get<std::string>();
      if (*type == kRegSz) return RegValue::Sz(text);
      if (*type == kRegExpandSz) return RegValue::ExpandSz(text);
      return RegValue::Link(text);
    }
    case kRegDword:
    case kRegDwordBigEndian: {
      // Negative and fractional numbers fail the unsigned test. The range is checked at 64 bits
      // before narrowing, since 4294967296 would otherwise become 0.
      if (!data.is_number_unsigned() || data.get<uint64_t>() > 0xffffffffu) {
        return Invalid("32-bit unsigned data expected");
      }
      RegValue value = RegValue::Dword(data.get<uint32_t>());
      if (*type == kRegDwordBigEndian) {
        // Dword lays the number out low byte first, so 1 is 01 00 00 00 and turns into 00 00 00 01
        // here; the type is changed to match the new order.
        std::reverse(value.data.begin(), value.data.end());
        value.type = kRegDwordBigEndian;
      }
      return value;
    }
    case kRegQword:
      if (!data.is_number_unsigned()) return Invalid("unsigned data expected");
      return RegValue::Qword(data.get<uint64_t>());
    case kRegMultiSz: {
      if (!data.is_array()) return Invalid("an array of strings expected");
      std::vector<std::string> items;
      for (const json& item : data) {
        if (!item.is_string()) return Invalid("an array of strings expected");
        items.push_back(item.get<std::string>());
      }
      return RegValue::MultiSz(items);
    }
    // Binary data and types without a typed form take "data" as hex digits, the same notation
    // "hex" uses.
    default: {
      std::optional<std::vector<uint8_t>> bytes;
      if (data.is_string()) bytes = Unhex(data.get<std::string>());
      if (!bytes) return Invalid("hex data expected");
      return RegValue{*type, std::move(*bytes)};
    }
  }
}

// Chooses the readable "data" form only where it stands for the stored bytes, and otherwise falls
// out of the switch to "hex". Exactly one of the two is written, as RegValueFromJson demands.
json RegValueToJson(const RegValue& value) {
  json j;
  std::optional<std::string_view> name = RegTypeName(value.type);
  // A type without a name is written as its number, which RegValueFromJson takes back as is.
  j["type"] = name ? json(std::string(*name)) : json(value.type);
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
      if (Result<std::string> text = value.AsString()) {
        // Rebuilds the value from its text and compares. A REG_SZ holding only 41 00 reads as "A",
        // but the rebuilt one is 41 00 00 00, so the comparison fails and the bytes go out as
        // "4100".
        RegValue typed = value.type == kRegSz         ? RegValue::Sz(*text)
                         : value.type == kRegExpandSz ? RegValue::ExpandSz(*text)
                                                      : RegValue::Link(*text);
        if (typed == value) {
          j["data"] = *text;
          return j;
        }
      }
      break;
    case kRegDword:
    case kRegDwordBigEndian:
      // Unlike the text cases, the number is not rebuilt and compared: whether AsDword succeeds
      // decides alone.
      if (Result<uint32_t> v = value.AsDword()) {
        j["data"] = *v;
        return j;
      }
      break;
    case kRegQword:
      if (Result<uint64_t> v = value.AsQword()) {
        j["data"] = *v;
        return j;
      }
      break;
    case kRegMultiSz:
      if (Result<std::vector<std::string>> items = value.AsMultiSz();
          items && RegValue::MultiSz(*items) == value) {
        j["data"] = *items;
        return j;
      }
      break;
    default:
      break;
  }
  // Bytes the typed form would not reproduce exactly (a string without its terminator, a DWORD
  // of 3 bytes, binary types) are kept as raw hex.
  j["hex"] = Hex(value.data);
  return j;
}

// Merges into what exists: keys and values the seed does not mention are left alone. One lock
// context covers the entire seed, not each write. A key is created before its values are decoded,
// so a bad value can leave a new key behind.
Status SeedRegistry(const json& seed) {
  if (!seed.is_object()) return Invalid("a seed is an object of key paths");
  ScopedContext bounded = DefaultLockContext();
  for (const auto& [key_path, values] : seed.items()) {
    if (!values.is_object()) return Invalid("the values of " + key_path + " are not an object");
    Result<RegKey> key = OpenRaw(bounded.ctx, key_path, /*create=*/true);
    if (!key) return key.error();
    for (const auto& [name, j] : values.items()) {
      Result<RegValue> value = RegValueFromJson(j);
      if (!value) return Error::Context(key_path + "\\" + name, value.error());
      if (Status s = reg_core::WriteValue(bounded.ctx, *key, name, *value); !s) return s;
    }
  }
  return OkStatus();
}

Result<json> DumpRegistry(std::string_view key_path) {
  Result<RegKey> key = OpenRaw(Context::Background(), key_path, /*create=*/false);
  if (!key) return key.error();
  json out = json::object();
  // The partly filled object is dropped on error, so callers get a complete dump or none.
  if (Status s = DumpKey(*key, out); !s) return s.error();
  return out;
}

Status ApplyRegistryPatch(const std::string& patch_json) {
  // With exceptions turned off, broken JSON yields a discarded value that is not an object, so the
  // next test catches it together with wrong shapes.
  json patch = json::parse(patch_json, nullptr, false);
  if (!patch.is_object() || patch.size() != 1) return Invalid("a patch has exactly one member");
  // The member's name and value, read while the iteration that yields them still exists.
  const auto member = patch.items().begin();
  const std::string kind = member.key();
  const json& body = member.value();
  ScopedContext bounded = DefaultLockContext();
  const Context& ctx = bounded.ctx;
  // Gives nullopt for a missing member and for one that is not a string. An empty string counts as
  // present, so a value with an empty name can be addressed.
  auto text = [&body](std::string_view member) -> std::optional<std::string> {
    if (!body.is_object() || !body.contains(member) || !body[member].is_string()) {
      return std::nullopt;
    }
    return body[member].get<std::string>();
  };
  if (kind == "set_value") {
    std::optional<std::string> key_path = text("key"), name = text("name");
    if (!key_path || !name) return Invalid("set_value needs \"key\" and \"name\"");
    // Decoded before the key is opened with `create`, so a malformed value does not leave an empty
    // key behind.
    Result<RegValue> value = RegValueFromJson(body);
    if (!value) return value.error();
    Result<RegKey> key = OpenRaw(ctx, *key_path, /*create=*/true);
    if (!key) return key.error();
    return reg_core::WriteValue(ctx, *key, *name, *value);
  }
  if (kind == "delete_value") {
    std::optional<std::string> key_path = text("key"), name = text("name");
    if (!key_path || !name) return Invalid("delete_value needs \"key\" and \"name\"");
    Result<RegKey> key = OpenRaw(ctx, *key_path, /*create=*/false);
    if (!key) return key.error();
    return reg_core::RemoveValue(ctx, *key, *name);
  }
  // Both kinds take the path directly as the member's value, not an object with a "key" member.
  if (kind == "create_key" || kind == "delete_key") {
    if (!body.is_string()) return Invalid(kind + " needs a key path");
    if (kind == "delete_key") return DeleteRaw(ctx, body.get<std::string>());
    Result<RegKey> key = OpenRaw(ctx, body.get<std::string>(), /*create=*/true);
    if (!key) return key.error();
    return OkStatus();
  }
  // The body's shape is checked there, and SeedRegistry takes its own lock context instead of this
  // one.
  if (kind == "seed") return SeedRegistry(body);
  return Invalid("unknown patch \"" + kind + "\"");
}

}  // namespace vantora::platform
