// Reading and writing the emulated engine's table, and the JSON form of its objects.
#include "client/runtime/platform/wfp/wfp_state_emulated.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::wfp_internal {
namespace {

using nlohmann::json;

// Win32 error code for a table that cannot be decoded, whether the decoder or the JSON library
// found the problem.
constexpr uint32_t kInvalidData = 13;

// Thrown inside the decoder only and turned into code 13 at its edge.
struct Malformed {
  std::string what;
};

json GuidJson(const WfpGuid& guid) { return WfpGuidText(guid); }
// An unset GUID is written as null, which OptionalGuid reads back as unset.
json OptionalGuidJson(const std::optional<WfpGuid>& guid) {
  return guid ? json(WfpGuidText(*guid)) : json(nullptr);
}

std::string BytesText(const std::vector<uint8_t>& bytes) {
  return crypto::HexEncode(crypto::ByteView(bytes.data(), bytes.size()));
}

// For members that must be there. Text, Number and Guid instead fall back to a default when the
// name is absent.
const json& Member(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) throw Malformed{std::string("no ") + name};
  return object.at(name);
}

// An absent member reads as empty text, but one of another type is an error and not a default.
std::string Text(const json& object, const char* name) {
  if (!object.contains(name)) return {};
  const json& value = object.at(name);
  if (!value.is_string()) throw Malformed{std::string(name) + " is not text"};
  return value.get<std::string>();
}

uint64_t Number(const json& object, const char* name) {
  if (!object.contains(name)) return 0;
  const json& value = object.at(name);
  // The library keeps signed and unsigned integers apart, and values built from an int are signed,
  // so both kinds are accepted if not negative: 5 passes, while -1 and 2.5 are refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    throw Malformed{std::string(name) + " is not a count"};
  }
  return value.get<uint64_t>();
}

WfpGuid GuidOf(const json& value) {
  if (!value.is_string()) throw Malformed{"a key is not text"};
  std::optional<WfpGuid> guid = ParseWfpGuid(value.get<std::string>());
  if (!guid) throw Malformed{"a key is not a GUID"};
  return *guid;
}

// Absent gives the zero GUID. A null is refused here, unlike in OptionalGuid, because GuidOf wants
// text.
WfpGuid Guid(const json& object, const char* name) {
  if (!object.contains(name)) return kWfpZeroGuid;
  return GuidOf(object.at(name));
}

std::optional<WfpGuid> OptionalGuid(const json& object, const char* name) {
  if (!object.contains(name) || object.at(name).is_null()) return std::nullopt;
  return GuidOf(object.at(name));
}

std::vector<uint8_t> BytesOf(const json& object, const char* name) {
  Result<crypto::Bytes> bytes = crypto::HexDecode(Text(object, name));
  if (!bytes) throw Malformed{std::string(name) + " is not hex"};
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

json ConditionJson(const WfpCondition& c) {
  json out = {{"field", WfpFieldName(c.field)}, {"match", static_cast<int>(c.match)}};
  // Members at their default are left out to keep the table short; ConditionOf must restore the
  // same default for each one.
  if (c.value != 0) out["value"] = c.value;
  // An omitted type is read back as number 0, so kField has to remain the enumerator with that
  // value.
  if (c.value_type != WfpValueType::kField) out["valueType"] = static_cast<int>(c.value_type);
  // The upper bound is kept for range matches only; for other matches it reads back as 0.
  if (c.match == WfpMatch::kRange) out["high"] = c.range_high;
  if (c.address) out["address"] = c.address->ToString();
  if (!c.blob.empty()) out["blob"] = BytesText(c.blob);
  if (!c.sddl.empty()) out["sddl"] = c.sddl;
  return out;
}

// Reverses ConditionJson. The numbers are checked before they are cast, so no condition gets an
// enum value outside the accepted ones.
WfpCondition ConditionOf(const json& in) {
  WfpCondition c;
  std::optional<WfpField> field = ParseWfpField(Text(in, "field"));
  if (!field) throw Malformed{"unknown condition field"};
  c.field = *field;
  const uint64_t match = Number(in, "match");
  // The accepted numbers have gaps, so they are listed singly: 8 and 10 pass, 9 does not. A new
  // match type has to be added here, or a table that holds it will not load.
  switch (match) {
    case 0:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
      c.match = static_cast<WfpMatch>(match);
      break;
    default:
      throw Malformed{"unknown match type"};
  }
  c.value = Number(in, "value");
  const uint64_t value_type = Number(in, "valueType");
  // An upper bound is enough here, as the number is unsigned and the accepted types run from 0 up
  // to kUint64.
  if (value_type > static_cast<uint64_t>(WfpValueType::kUint64)) {
    throw Malformed{"unknown value type"};
  }
  c.value_type = static_cast<WfpValueType>(value_type);
  c.range_high = Number(in, "high");
  if (in.contains("address")) {
    Result<netaddr::Prefix> prefix = netaddr::Prefix::Parse(Text(in, "address"));
    if (!prefix) throw Malformed{"address is not a prefix"};
    c.address = *prefix;
  }
  c.blob = BytesOf(in, "blob");
  c.sddl = Text(in, "sddl");
  return c;
}

// Objects outside a dynamic session get no "session" member, and Text turns that absence back into
// the empty tag.
void PutSession(json& out, const std::string& session) {
  if (!session.empty()) out["session"] = session;
}

}  // namespace

// Holds the whole table. The writer lock uses a path of its own, so readers can load this one
// without taking the lock.
std::filesystem::path StorePath() { return MachinePath("wfp/store.json"); }
std::filesystem::path WriterPath() { return MachinePath("wfp/writer"); }

// Turns the weight given by the caller into one 64-bit number. A missing value counts as 0, and so
// does an empty weight.
uint64_t EffectiveWeight(const WfpWeight& weight) {
  switch (weight.type) {
    case WfpWeightType::kUint64:
      return weight.value.value_or(0);
    // Only the low four bits count: 3 becomes 0x3000000000000000, and 0x12 is cut to 2 and becomes
    // 0x2000000000000000.
    case WfpWeightType::kUint8:
      // An 8-bit weight picks one of 16 bands of the 64-bit range.
      return (weight.value.value_or(0) & 0x0f) << 60;
    case WfpWeightType::kEmpty:
      break;
  }
  return 0;
}

// The object alone, without its session tag; ToJson adds that for the store.
json ProviderJson(const WfpProvider& p) {
  return {{"key", GuidJson(p.key)},       {"name", p.name},
          {"description", p.description}, {"flags", p.flags},
          {"data", BytesText(p.data)},    {"service_name", p.service_name}};
}

json SublayerJson(const WfpSublayer& s) {
  return {{"key", GuidJson(s.key)},
          {"name", s.name},
          {"description", s.description},
          {"flags", s.flags},
          {"provider", OptionalGuidJson(s.provider)},
          {"data", BytesText(s.data)},
          {"weight", s.weight}};
}

json FilterJson(const WfpFilter& f) {
  json weight = {{"type", static_cast<int>(f.weight.type)}};
  // Written only when set, so that decoding can tell a weight without a value from a weight of 0.
  if (f.weight.value) weight["value"] = *f.weight.value;
  json conditions = json::array();
  for (const WfpCondition& c : f.conditions) conditions.push_back(ConditionJson(c));
  return {{"key", GuidJson(f.key)},
          {"id", f.id},
          {"name", f.name},
          {"description", f.description},
          {"layer", GuidJson(f.layer)},
          {"sublayer", GuidJson(f.sublayer)},
          {"weight", weight},
          {"effective_weight", f.effective_weight},
          {"conditions", conditions},
          {"action", f.action},
          {"callout", GuidJson(f.callout_key)},
          {"flags", f.flags},
          {"provider", OptionalGuidJson(f.provider)},
          {"provider_data", BytesText(f.provider_data)}};
}

// The inverse of FromJson. A member added to one has to be added to the other, or it is lost at
// the next load and save.
json ToJson(const EngineState& state) {
  json out = {{"next_id", state.next_id}};
  json sessions = json::object();
  for (const auto& [id, session] : state.sessions) {
    sessions[id] = {{"owner", OwnerJson(session.owner)}, {"name", session.name}};
  }
  out["sessions"] = sessions;
  out["providers"] = json::array();
  for (const auto& p : state.providers) {
    json item = ProviderJson(p.object);
    PutSession(item, p.session);
    out["providers"].push_back(std::move(item));
  }
  out["sublayers"] = json::array();
  for (const auto& s : state.sublayers) {
    json item = SublayerJson(s.object);
    PutSession(item, s.session);
    out["sublayers"].push_back(std::move(item));
  }
  out["filters"] = json::array();
  for (const auto& f : state.filters) {
    json item = FilterJson(f.object);
    PutSession(item, f.session);
    out["filters"].push_back(std::move(item));
  }
  return out;
}

// Builds the state from the table and checks it on the way. Missing members take defaults, while
// wrong types and unknown enum numbers fail the whole load, so a partly decoded state is not
// returned.
Result<EngineState> FromJson(const json& table) {
  EngineState state;
  try {
    if (!table.is_object()) throw Malformed{"not an object"};
    // An empty object counts as a table with nothing in it yet, not as damage.
    if (table.empty()) return state;
    // Keeps filter ids from starting at 0: a table without the member reads as 0 and is raised to
    // 1.
    state.next_id = std::max<uint64_t>(1, Number(table, "next_id"));
    if (table.contains("sessions")) {
      for (const auto& [id, session] : table.at("sessions").items()) {
        // The owner is required, since without it LoadState could not tell whether the session's
        // process still runs.
        std::optional<ProcessStamp> owner = OwnerFromJson(Member(session, "owner"));
        if (!owner) throw Malformed{"a session has no owner"};
        state.sessions[id] = {*owner, Text(session, "name")};
      }
    }
    auto list = [&](const char* name) -> const json& {
      // Static because the lambda returns a reference, which must stay valid after the call for
      // the loops below.
      static const json kEmpty = json::array();
      if (!table.contains(name)) return kEmpty;
      if (!table.at(name).is_array()) throw Malformed{std::string(name) + " is not a list"};
      return table.at(name);
    };
    for (const json& in : list("providers")) {
      WfpProvider p;
      p.key = Guid(in, "key");
      p.name = Text(in, "name");
      p.description = Text(in, "description");
      p.flags = static_cast<uint32_t>(Number(in, "flags"));
      p.data = BytesOf(in, "data");
      p.service_name = Text(in, "service_name");
      state.providers.push_back({std::move(p), Text(in, "session")});
    }
    for (const json& in : list("sublayers")) {
      WfpSublayer s;
      s.key = Guid(in, "key");
      s.name = Text(in, "name");
      s.description = Text(in, "description");
      s.flags = static_cast<uint32_t>(Number(in, "flags"));
      s.provider = OptionalGuid(in, "provider");
      s.data = BytesOf(in, "data");
      const uint64_t weight = Number(in, "weight");
      // Checked before narrowing, because 65536 would otherwise turn into 0 without notice.
      if (weight > 0xffff) throw Malformed{"a sublayer weight is beyond 16 bits"};
      s.weight = static_cast<uint16_t>(weight);
      state.sublayers.push_back({std::move(s), Text(in, "session")});
    }
    for (const json& in : list("filters")) {
      WfpFilter f;
      f.key = Guid(in, "key");
      f.id = Number(in, "id");
      f.name = Text(in, "name");
      f.description = Text(in, "description");
      f.layer = Guid(in, "layer");
      f.sublayer = Guid(in, "sublayer");
      if (in.contains("weight")) {
        const json& weight = in.at("weight");
        const uint64_t type = Number(weight, "type");
        // Refuses other numbers before the cast, so EffectiveWeight's switch meets only types that
        // passed here.
        if (type != 0 && type != 1 && type != 4) throw Malformed{"unknown weight type"};
        f.weight.type = static_cast<WfpWeightType>(type);
        if (weight.contains("value")) f.weight.value = Number(weight, "value");
      }
      // Taken as stored, not worked out again from the weight.
      f.effective_weight = Number(in, "effective_weight");
      if (in.contains("conditions")) {
        for (const json& c : in.at("conditions")) f.conditions.push_back(ConditionOf(c));
      }
      f.action = static_cast<uint32_t>(Number(in, "action"));
      f.callout_key = Guid(in, "callout");
      f.flags = static_cast<uint32_t>(Number(in, "flags"));
      f.provider = OptionalGuid(in, "provider");
      f.provider_data = BytesOf(in, "provider_data");
      state.filters.push_back({std::move(f), Text(in, "session")});
    }
  } catch (const Malformed& m) {
    return Error::Win(kInvalidData, "wfp store: " + m.what);
  } catch (const json::exception& e) {
    // Catches what the library itself throws, such as a type error from an access the helpers do
    // not check, and reports it under the same code.
    return Error::Win(kInvalidData, std::string("wfp store: ") + e.what());
  }
  return state;
}

// Reads the table and leaves out what belongs to dead processes. The clean-up is in memory only;
// the file loses those entries when a writer next saves the state.
Result<EngineState> LoadState() {
  Result<json> table = ReadTable(StorePath());
  if (!table) return table.error();
  Result<EngineState> state = FromJson(*table);
  if (!state) return state;
  // The objects of a dynamic session die with the process that opened it.
  std::erase_if(state->sessions, [](const auto& entry) { return !IsAlive(entry.second.owner); });
  // Relies on the dead sessions having been erased just above: a tag that is no longer listed
  // means its owner is gone. An object tagged "a" goes once "a" is missing from sessions; an
  // untagged one stays.
  auto dead = [&](const std::string& session) {
    return !session.empty() && !state->sessions.contains(session);
  };
  std::erase_if(state->providers, [&](const auto& p) { return dead(p.session); });
  std::erase_if(state->sublayers, [&](const auto& s) { return dead(s.session); });
  std::erase_if(state->filters, [&](const auto& f) { return dead(f.session); });
  return state;
}

// Replaces the whole table, so the caller must hold the writer lock from the load to this save, as
// Implicit and a read-write transaction do.
Status SaveState(const EngineState& state) {
  if (Status s = EnsureMachineFolder(StorePath().parent_path()); !s) return s;
  return WriteTable(StorePath(), ToJson(state));
}

}  // namespace vantora::platform::wfp_internal
