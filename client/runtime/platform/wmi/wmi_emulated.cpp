// The emulated management service: answers the NRPT call and the adapter query from
// <machine root>/wmi/dns.json, read once per call.
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/wmi/emulated_table.h"
#include "client/runtime/platform/wmi/wmi.h"

namespace vantora::platform::wmi {
namespace {

std::filesystem::path TablePath() { return MachinePath("wmi/dns.json"); }

Error TableError(std::string_view why) {
  return Error::Win(win::kErrorInvalidData, "wmi/dns.json: " + std::string(why));
}

// Declared ahead because the two readers call each other: an array property holds whole objects,
// and each object holds properties again.
Result<Object> ReadObject(const nlohmann::json& j);

// The JSON type, not `vt`, picks the field that is filled: text goes to `text`, numbers and truth
// values to `bits`. `vt` is copied as given and never compared with the value, so a null keeps its
// `vt` and leaves the rest at its defaults.
Result<Variant> ReadScalar(const nlohmann::json& j, uint16_t vt) {
  Variant v;
  v.vt = vt;
  if (j.is_null()) return v;
  if (j.is_string()) {
    v.text = strings::Utf8ToUtf16(j.get<std::string>());
  } else if (j.is_boolean()) {
    // True is the 16-bit VARIANT_TRUE, all bits set, rather than 1.
    v.bits = j.get<bool>() ? 0xFFFF : 0;
  } else if (j.is_number_unsigned()) {
    // Has to come before the signed test, which nlohmann also answers with true for unsigned
    // numbers; values above the int64_t maximum keep their full range this way.
    v.bits = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    // Negative numbers are sign-extended to 64 bits: -5 is stored as 0xFFFFFFFFFFFFFFFB.
    v.bits = static_cast<uint64_t>(j.get<int64_t>());
  } else if (j.is_number_float()) {
    const double d = j.get<double>();
    static_assert(sizeof(d) == sizeof(v.bits));
    // Copies the bit pattern instead of converting the number: 1.0 becomes 0x3FF0000000000000, not
    // 1.
    std::memcpy(&v.bits, &d, sizeof(d));
  } else {
    return TableError("a value is neither text, number, truth value nor null");
  }
  return v;
}

// Only the name is required. A missing `cim` becomes 0, a missing `vt` becomes kVtNull and a
// missing value counts as null.
Result<Property> ReadProperty(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
    return TableError("a property has no name");
  }
  Property p;
  p.name = strings::Utf8ToUtf16(j["name"].get<std::string>());
  p.cim = j.value("cim", 0);
  const uint16_t vt = j.value("vt", uint16_t{kVtNull});
  const nlohmann::json value = j.value("value", nlohmann::json());
  // A null value takes the scalar path even when the array flag is set, so the variant keeps its
  // array type but has no elements. That differs from an empty list, which also records
  // `dimensions`.
  if ((vt & kVtArray) == 0 || value.is_null()) {
    Result<Variant> scalar = ReadScalar(value, vt);
    if (!scalar) return scalar.error();
    p.value = std::move(*scalar);
    return p;
  }
  if (!value.is_array()) return TableError("an array value is not a list");
  p.value.vt = vt;
  // Taken from the table and not derived from the list, which is stored flat.
  p.value.dimensions = j.value("dims", 1u);
  for (const nlohmann::json& item : value) {
    // Arrays of kVtUnknown nest objects and recurse through ReadObject. Other element types must
    // be scalars, and each carries the type without the array flag: kVtArray | kVtBstr yields
    // kVtBstr elements.
    if ((vt & ~kVtArray) == kVtUnknown) {
      Result<Object> object = ReadObject(item);
      if (!object) return object.error();
      p.value.objects.push_back(std::move(*object));
    } else {
      Result<Variant> element = ReadScalar(item, vt & ~kVtArray);
      if (!element) return element.error();
      p.value.elements.push_back(std::move(*element));
    }
  }
  return p;
}

// Keys other than `properties` are ignored, which lets an adapter row carry `late` beside them. An
// object without `properties` is valid and empty. Order is kept, since callers enumerate by
// position.
Result<Object> ReadObject(const nlohmann::json& j) {
  if (!j.is_object()) return TableError("an object is not a JSON object");
  Object out;
  const nlohmann::json properties = j.value("properties", nlohmann::json::array());
  // Iterating a JSON object would quietly visit its values, so a keyed object is refused here
  // instead of passing for a list.
  if (!properties.is_array()) return TableError("properties is not a list");
  for (const nlohmann::json& p : properties) {
    Result<Property> property = ReadProperty(p);
    if (!property) return property.error();
    out.properties.push_back(std::move(*property));
  }
  return out;
}

Result<NrptCall> ReadNrpt(const nlohmann::json& table) {
  NrptCall call;
  const nlohmann::json nrpt = table.value("nrpt", nlohmann::json());
  // With no `nrpt` entry the call succeeds and reports no rules: return value 0 and a null
  // cmdletOutput.
  if (nrpt.is_null()) {
    Object output;
    output.properties.push_back({u"ReturnValue", kCimUint32, Variant{.vt = kVtI4, .bits = 0}});
    output.properties.push_back(
        {u"cmdletOutput", kCimFlagArray | kCimObject, Variant{.vt = kVtNull}});
    call.output = std::move(output);
    return call;
  }
  if (!nrpt.is_object()) return TableError("nrpt is not an object");
  static constexpr std::pair<std::string_view, NrptStep> kSteps[] = {
      {"connect", NrptStep::kConnect},     {"class", NrptStep::kClass},
      {"method", NrptStep::kMethod},       {"input", NrptStep::kInput},
      {"effective", NrptStep::kEffective}, {"exec", NrptStep::kExec}};
  if (nrpt.contains("fail")) {
    const std::string fail = nrpt.value("fail", std::string());
    for (const auto& [name, step] : kSteps) {
      if (fail == name) call.failed = step;
    }
    // Still empty after the loop means the name matched no step; going on would turn a misspelt
    // failure into a success.
    if (!call.failed) return TableError("nrpt.fail names no step");
    call.hresult = nrpt.value("hresult", kWbemEFailed);
    // A call that fails before kExec has no output, so any `output` in the table is ignored. A
    // failed kExec goes on and may carry one.
    if (call.failed != NrptStep::kExec) return call;
  }
  const nlohmann::json output = nrpt.value("output", nlohmann::json());
  // A missing output leaves `call.output` empty, unlike a missing `nrpt`, which gets the no-rules
  // answer above.
  if (!output.is_null()) {
    Result<Object> object = ReadObject(output);
    if (!object) return object.error();
    call.output = std::move(*object);
  }
  return call;
}

// The adapter query's answer: the HRESULT it fails with, or the rows it delivers (a late row
// times out instead).
struct AdapterAnswer {
  // Stays raw JSON because it is only printed into the query's error text.
  std::optional<nlohmann::json> fail;
  std::vector<Object> rows;
  // Parallel to `rows`: entry i tells whether row i is late, so both must grow together.
  std::vector<bool> late;
};

Result<AdapterAnswer> ReadAdapters(const nlohmann::json& table) {
  const nlohmann::json adapters = table.value("adapters", nlohmann::json::object());
  if (!adapters.is_object()) return TableError("adapters is not an object");
  AdapterAnswer answer;
  // The rows are still read after this, so a malformed list is refused even when the query is set
  // to fail.
  if (adapters.contains("fail")) answer.fail = adapters["fail"];
  const nlohmann::json list = adapters.value("rows", nlohmann::json::array());
  if (!list.is_array()) return TableError("adapters.rows is not a list");
  for (const nlohmann::json& row : list) {
    Result<Object> object = ReadObject(row);
    if (!object) return object.error();
    answer.rows.push_back(std::move(*object));
    // ReadObject has already proved that the row is a JSON object, which value() needs in order
    // not to throw.
    answer.late.push_back(row.value("late", false));
  }
  return answer;
}

// Delivers one row per call and ignores the timeout: a late row reports a timeout at once, without
// waiting.
class EmulatedEnumerator final : public AdapterEnumerator {
 public:
  EmulatedEnumerator(std::vector<Object> rows, std::vector<bool> late)
      : rows_(std::move(rows)), late_(std::move(late)) {}

  NextBatch Next(const Context& ctx, std::chrono::milliseconds) override {
    if (!ctx.Check()) return {kWbemEFailed, {}};
    if (next_ >= rows_.size()) return {kSFalse, {}};
    // `next_` does not move, so each later call times out on the same row and the rows behind it
    // are never delivered.
    if (late_[next_]) return {kWbemSTimedOut, {}};
    NextBatch batch{kSOk, {}};
    batch.objects.push_back(rows_[next_++]);
    return batch;
  }

 private:
  std::vector<Object> rows_;
  std::vector<bool> late_;
  size_t next_ = 0;
};

// The HRESULT of a per-property call that the fault rules fail.
int32_t FaultHresult(const Context& ctx, std::string_view op, const std::u16string& name) {
  const Status passed = FaultPoint(ctx, op, strings::Utf16ToUtf8(name));
  if (passed) return kSOk;
  // A fault that carries no Windows code is reported as kWbemEFailed. The cast keeps the bits, so
  // 0x80041001 becomes -2147217407.
  return static_cast<int32_t>(passed.error().WinCode().value_or(
      static_cast<uint32_t>(kWbemEFailed)));
}

}  // namespace

// A failed call changes neither `out` nor the position, so the next call tries the same property
// again. At the end `out` is reset, so no stale property remains in it.
int32_t PropertyEnumeration::Next(const Context& ctx, Property& out) {
  if (next_ >= object_->properties.size()) {
    out = Property{};
    return kWbemSNoMoreData;
  }
  const Property& property = object_->properties[next_];
  if (const int32_t failed = FaultHresult(ctx, kOpPropertyNext, property.name); failed != kSOk) {
    return failed;
  }
  // A copy, so clearing `out` later leaves the enumerated object intact.
  out = property;
  ++next_;
  return kSOk;
}

// Resets the value only; name and `cim` stay. On a fault the value is kept as it was.
int32_t PropertyEnumeration::Clear(const Context& ctx, Property& property) {
  if (const int32_t failed = FaultHresult(ctx, kOpVariantClear, property.name); failed != kSOk) {
    return failed;
  }
  property.value = Variant{};
  return kSOk;
}

// A step that fails by the table's wish is still a successful Result, with `failed` and `hresult`
// set. An error means that the context ended or that the table could not be read or parsed.
Result<NrptCall> CallEffectiveNrpt(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s.error();
  Result<nlohmann::json> table = ReadTable(TablePath());
  if (!table) return table.error();
  return ReadNrpt(*table);
}

// Unlike the NRPT call, a failure set in the table comes back as an error. All rows are parsed
// here, so the enumerator never returns to the file.
Result<std::unique_ptr<AdapterEnumerator>> QueryIpEnabledAdapters(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s.error();
  Result<nlohmann::json> table = ReadTable(TablePath());
  if (!table) return table.error();
  Result<AdapterAnswer> answer = ReadAdapters(*table);
  if (!answer) return answer.error();
  if (answer->fail) {
    return Error::WithText("wmi_query_failed",
                           "ExecQuery Win32_NetworkAdapterConfiguration: " + answer->fail->dump());
  }
  return std::unique_ptr<AdapterEnumerator>(
      std::make_unique<EmulatedEnumerator>(std::move(answer->rows), std::move(answer->late)));
}

Status SeedEmulatedTable(const nlohmann::json& table) {
  // Must come first: the readers call value() on the table, which throws for anything but an
  // object.
  if (!table.is_object()) return TableError("the table is not an object");
  // Both readers run only for their errors, before anything is written, so a refused table leaves
  // the stored one unchanged.
  if (Result<NrptCall> nrpt = ReadNrpt(table); !nrpt) return nrpt.error();
  if (Result<AdapterAnswer> adapters = ReadAdapters(table); !adapters) return adapters.error();
  return UpdateTable(TablePath(), [&](nlohmann::json& current) -> Status {
    // Replaces the whole table without merging: a section absent from the new table is gone
    // afterwards.
    current = table;
    return OkStatus();
  });
}

Result<std::string> DumpEmulatedTable() {
  Result<nlohmann::json> table = ReadTable(TablePath());
  if (!table) return table.error();
  return table->dump(2);
}

}  // namespace vantora::platform::wmi
