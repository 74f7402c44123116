// The management-service source snapshot: the effective NRPT call, the adapter query, row
// reading, value encoding and the digest.
#include "client/runtime/networkhost/dns/wmi_sources.h"

#include <algorithm>
#include <set>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/strings/utf16.h"

namespace vantora::networkhost::dns {

namespace wmi = platform::wmi;

namespace {

using namespace std::chrono_literals;

// A reply over one of these ceilings fails the read instead of being cut short, so a digest never
// covers just part of a list.
constexpr size_t kMaxRows = 1024;
constexpr size_t kMaxProperties = 128;
constexpr size_t kMaxRowBytes = 1024 * 1024;
constexpr size_t kMaxListBytes = 8 * 1024 * 1024;
constexpr size_t kMaxTextUnits = 32768;
constexpr size_t kMaxArrayElements = 1024;
// This label is hashed ahead of the rows, so changing it changes every digest, even for the same
// rows.
constexpr std::string_view kDigestOpening = "vantora/windows-dns-source/v1";
constexpr int32_t kCimEmbeddedArray = wmi::kCimFlagArray | wmi::kCimObject;

// Appends the low `bytes` bytes of v, least significant first, and drops the rest: 0x1234 with
// bytes 2 appends 34 12.
void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must have checked that raw holds four bytes, as IsUint32Field does. The top byte is
// widened to unsigned first because shifting it as an int could reach the sign bit.
uint32_t ReadU32(const std::vector<uint8_t>& raw) {
  return raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
}

// The variant's type alone sets the width. Null and an empty string both encode to no bytes; they
// stay distinct in a digest because the row also keeps the kind.
Result<std::vector<uint8_t>> ScalarValue(const wmi::Variant& v) {
  std::vector<uint8_t> out;
  switch (v.vt) {
    case wmi::kVtNull:
      return out;
    case wmi::kVtI2:
    case wmi::kVtUI2:
      PutLE(out, v.bits, 2);
      return out;
    case wmi::kVtBool:
      // An automation boolean is 16 bits, all clear or all set. A value such as 1 is refused, so
      // true has the single encoding FF FF that dnsWmiNetBIOSRows compares with.
      if ((v.bits & 0xFFFF) != 0 && (v.bits & 0xFFFF) != 0xFFFF) break;
      PutLE(out, v.bits, 2);
      return out;
    case wmi::kVtI4:
    case wmi::kVtUI4:
      PutLE(out, v.bits, 4);
      return out;
    case wmi::kVtI8:
    case wmi::kVtUI8:
      PutLE(out, v.bits, 8);
      return out;
    case wmi::kVtUI1:
      PutLE(out, v.bits, 1);
      return out;
    case wmi::kVtBstr:
      if (v.text.size() > kMaxTextUnits) break;
      strings::AppendUtf16Le(out, v.text);
      return out;
    default:
      break;
  }
  return ErrDNSPolicyUnconfirmed;
}

// These are the types ScalarValue encodes, less null: an array may not be declared as an array of
// nulls.
bool ArrayElementType(uint16_t t) {
  return t == wmi::kVtI2 || t == wmi::kVtI4 || t == wmi::kVtBstr || t == wmi::kVtBool ||
         t == wmi::kVtUI1 || t == wmi::kVtUI2 || t == wmi::kVtUI4 || t == wmi::kVtI8 ||
         t == wmi::kVtUI8;
}

// 1 to 128 units of letters, underscores and (not first) digits, lower-cased.
std::optional<std::string> PropertyName(std::u16string_view units) {
  if (units.empty() || units.size() > 128) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    const bool digit = c >= u'0' && c <= u'9';
    if (!letter && !(digit && i > 0)) return std::nullopt;
    // The checks above leave only ASCII, so narrowing to char loses nothing. Lower-casing is what
    // lets later lookups use fixed keys: "InterfaceIndex" is stored as "interfaceindex".
    out.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c));
  }
  return out;
}

// The row budget; `list_cost` accumulates over the rows of one list.
bool RowWithinBudget(const DNSWmiRow& row, size_t& list_cost) {
  if (row.empty() || row.size() > kMaxProperties) return false;
  // The cost is the exact size of the row as dnsWmiDigest encodes it: 4 bytes for the field count,
  // then per field 14 bytes of framing (name length 4, CIM type 4, kind 2, value length 4) besides
  // the name and value. A row with just "ipenabled" and a two-byte value costs 4 + 9 + 2 + 14 =
  // 29.
  size_t cost = 4;
  for (const auto& [name, field] : row) {
    if (name.size() > kMaxTextUnits || field.raw.size() > kMaxRowBytes) return false;
    cost += name.size() + field.raw.size() + 14;
  }
  if (cost > kMaxRowBytes) return false;
  // The total carries over from row to row, so a caller has to start each list with a list_cost of
  // zero.
  list_cost += cost;
  return list_cost <= kMaxListBytes;
}

// Matches the name exactly, case included, unlike the lower-cased keys of a DNSWmiRow. The pointer
// is into `object` and is good only as long as that object's properties stay in place.
const wmi::Property* Find(const wmi::Object& object, std::u16string_view name) {
  for (const wmi::Property& p : object.properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Turns the method's array of rule objects into rows, all or nothing: one bad object fails the
// list. A null value is a valid empty list, but only once the declared CIM type has proved to be
// an array of objects.
Result<std::vector<DNSWmiRow>> EmbeddedRows(const Context& ctx, const wmi::Property& output) {
  if (output.cim != kCimEmbeddedArray) return ErrDNSPolicyUnconfirmed;
  if (output.value.vt == wmi::kVtNull) return std::vector<DNSWmiRow>{};
  if (output.value.vt != (wmi::kVtArray | wmi::kVtUnknown) || output.value.dimensions != 1 ||
      output.value.objects.size() > kMaxArrayElements) {
    return ErrDNSPolicyUnconfirmed;
  }
  std::vector<DNSWmiRow> rows;
  size_t list_cost = 0;
  for (const wmi::Object& object : output.value.objects) {
    // This error carries no stage of its own; ReadNRPT later reports it as "nrpt_read".
    if (ctx.Done()) return ErrDNSPolicyUnconfirmed;
    Result<DNSWmiRow> row = dnsWmiReadRow(ctx, object);
    if (!row) return row.error();
    auto ns = row->find("namespace");
    // Each rule must name a namespace. The raw bytes are UTF-16, so an odd length cannot be a
    // whole string.
    if (ns == row->end() || ns->second.cim != wmi::kCimString || ns->second.kind != wmi::kVtBstr ||
        ns->second.raw.empty() || ns->second.raw.size() % 2 != 0 ||
        !RowWithinBudget(*row, list_cost)) {
      return dnsWmiNRPTFailure("nrpt_row_shape");
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

struct NrptResult {
  int64_t rules = -1;
  DNSDigest digest{};
};

// Checks the call in order (HRESULT, return value, output, rows, digest), and most failures name
// the stage they stopped at. A call that succeeded without an output object counts as zero rules
// and gets the digest of an empty list, the same result as a null or empty array.
Result<NrptResult> MethodResult(const Context& ctx, const wmi::NrptCall& call) {
  if (ctx.Done() || call.hresult != wmi::kSOk) return dnsWmiNRPTFailure("nrpt_read");
  if (!call.output) {
    Result<DNSDigest> empty = dnsWmiDigest({});
    if (!empty) return dnsWmiNRPTFailure("nrpt_digest");
    return NrptResult{0, *empty};
  }
  const wmi::Property* status = Find(*call.output, u"ReturnValue");
  // Automation may carry a CIM uint32 as either signed or unsigned VT, so both are accepted, and
  // only the low 32 bits must be zero.
  if (status == nullptr || status->cim != wmi::kCimUint32 ||
      (status->value.vt != wmi::kVtI4 && status->value.vt != wmi::kVtUI4) ||
      (status->value.bits & 0xFFFFFFFF) != 0 || ctx.Done()) {
    return dnsWmiNRPTFailure("nrpt_status");
  }
  const wmi::Property* output = Find(*call.output, u"cmdletOutput");
  if (output == nullptr) return dnsWmiNRPTFailure("nrpt_output");
  Result<std::vector<DNSWmiRow>> rows = EmbeddedRows(ctx, *output);
  if (!rows) return rows.error();
  if (ctx.Done()) return dnsWmiNRPTFailure("nrpt_rows");
  Result<DNSDigest> digest = dnsWmiDigest(*rows);
  if (!digest) return dnsWmiNRPTFailure("nrpt_digest");
  return NrptResult{static_cast<int64_t>(rows->size()), *digest};
}

Result<NrptResult> ReadNRPT(const Context& ctx) {
  Result<wmi::NrptCall> call = wmi::CallEffectiveNrpt(ctx);
  if (!call) return dnsWmiNRPTFailure("nrpt_connect");
  if (call->failed) {
    switch (*call->failed) {
      case wmi::NrptStep::kConnect:
        return dnsWmiNRPTFailure("nrpt_connect");
      case wmi::NrptStep::kClass:
        return dnsWmiNRPTFailure("nrpt_class");
      case wmi::NrptStep::kMethod:
        return dnsWmiNRPTFailure("nrpt_method");
      case wmi::NrptStep::kInput:
        return dnsWmiNRPTFailure("nrpt_input");
      case wmi::NrptStep::kEffective:
        return dnsWmiNRPTFailure("nrpt_effective");
      // An execution failure gets no stage here: MethodResult below judges the call by its HRESULT
      // and output.
      case wmi::NrptStep::kExec:
        break;
    }
  }
  // The read's last stage is ExecMethod's: a failure past it that names no stage of its own (a
  // rule object whose properties could not be enumerated, or that has none) is that stage's.
  Result<NrptResult> result = MethodResult(ctx, *call);
  if (!result && dnsWmiNRPTStage(result.error()).empty()) return dnsWmiNRPTFailure("nrpt_read");
  return result;
}

// Pulls adapters one at a time until the enumerator reports its end, then has dnsWmiNetBIOSRows
// validate the full list. Any failure along the way discards the rows already read.
Result<DNSWmiNetBIOS> ReadNetBIOS(const Context& ctx) {
  Result<std::unique_ptr<wmi::AdapterEnumerator>> query = wmi::QueryIpEnabledAdapters(ctx);
  if (!query || !*query) return ErrDNSPolicyUnconfirmed;
  std::vector<DNSWmiRow> rows;
  size_t list_cost = 0;
  for (;;) {
    if (ctx.Done()) return ErrDNSPolicyUnconfirmed;
    wmi::NextBatch next = (*query)->Next(ctx, 250ms);
    if (next.hresult != wmi::kSOk && next.hresult != wmi::kSFalse) return ErrDNSPolicyUnconfirmed;
    if (next.objects.size() > 1) return ErrDNSPolicyUnconfirmed;
    // No object is acceptable only together with kSFalse, the end of the list. Success without an
    // object contradicts itself and fails, so the loop cannot spin on empty batches.
    if (next.objects.empty()) {
      if (next.hresult == wmi::kSFalse) break;
      return ErrDNSPolicyUnconfirmed;
    }
    Result<DNSWmiRow> row = dnsWmiReadRow(ctx, next.objects[0]);
    // The count is tested before the row is added: 1024 adapters pass and one more fails the read.
    if (!row || rows.size() >= kMaxRows || !RowWithinBudget(*row, list_cost)) {
      return ErrDNSPolicyUnconfirmed;
    }
    rows.push_back(std::move(*row));
    // The last batch may bring an object along with the end status, so that row is kept before
    // stopping.
    if (next.hresult == wmi::kSFalse) break;
  }
  return dnsWmiNetBIOSRows(rows);
}

bool IsUint32Field(const DNSWmiRow& row, const std::string& name) {
  auto it = row.find(name);
  return it != row.end() && it->second.cim == wmi::kCimUint32 &&
         (it->second.kind == wmi::kVtI4 || it->second.kind == wmi::kVtUI4) &&
         it->second.raw.size() == 4;
}

}  // namespace

// The stage becomes the error's own code while ErrDNSPolicyUnconfirmed stays its cause, so callers
// testing with Is still match it and dnsWmiNRPTStage can read the stage back.
Error dnsWmiNRPTFailure(std::string_view stage) {
  return Error::WithCause(std::string(stage), std::string(ErrDNSPolicyUnconfirmed.Text()),
                          ErrDNSPolicyUnconfirmed);
}

// Gives an empty string for an unrelated error and for a bare ErrDNSPolicyUnconfirmed, whose own
// code is no stage. ReadNRPT relies on this to tell when it must supply one.
std::string dnsWmiNRPTStage(const Error& error) {
  if (!error.Is(ErrDNSPolicyUnconfirmed) || error.OwnCode() == ErrDNSPolicyUnconfirmed.Code()) {
    return {};
  }
  return std::string(error.OwnCode());
}

// A scalar is its bare bytes. An array is a 4-byte element count, then each element behind its own
// 4-byte length, so {"a", "bc"} and {"ab", "c"} differ. The 16-bit array {1, 2} takes 4 + (4 + 2)
// + (4 + 2) = 16 bytes.
Result<std::vector<uint8_t>> dnsWmiValue(const wmi::Variant& value) {
  if ((value.vt & wmi::kVtArray) == 0) return ScalarValue(value);
  const uint16_t element = value.vt & ~wmi::kVtArray;
  if (!ArrayElementType(element) || value.dimensions != 1 ||
      value.elements.size() > kMaxArrayElements) {
    return ErrDNSPolicyUnconfirmed;
  }
  std::vector<uint8_t> out;
  PutLE(out, value.elements.size(), 4);
  for (const wmi::Variant& item : value.elements) {
    if (item.vt != element) return ErrDNSPolicyUnconfirmed;
    Result<std::vector<uint8_t>> encoded = ScalarValue(item);
    if (!encoded) return encoded.error();
    PutLE(out, encoded->size(), 4);
    out.insert(out.end(), encoded->begin(), encoded->end());
    if (out.size() > kMaxRowBytes) return ErrDNSPolicyUnconfirmed;
  }
  return out;
}

// Reads one object's properties into a row keyed by lower-cased name; both the rule and the
// adapter reads go through it. An object without properties is an error, not an empty row.
Result<DNSWmiRow> dnsWmiReadRow(const Context& ctx, const wmi::Object& object) {
  if (ctx.Done()) return ErrDNSPolicyUnconfirmed;
  wmi::PropertyEnumeration properties(object);
  DNSWmiRow row;
  size_t size = 0;
  for (;;) {
    if (ctx.Done()) return dnsWmiNRPTFailure("wmi_property_cancelled");
    wmi::Property p;
    const int32_t next = properties.Next(ctx, p);
    if (next == wmi::kWbemSNoMoreData) {
      if (properties.Clear(ctx, p) != wmi::kSOk) return ErrDNSPolicyUnconfirmed;
      break;
    }
    if (next != wmi::kSOk) return dnsWmiNRPTFailure("wmi_property_next");
    // The name and the value are read, then the VARIANT is cleared, then the name is judged;
    // the first of these that failed names the failure.
    std::optional<std::string> name;
    if (p.name.size() <= kMaxTextUnits) name = PropertyName(p.name);
    // The type and kind are copied out now because p.value is not read again once Clear has run.
    const int32_t cim = p.cim;
    const uint16_t kind = p.value.vt;
    Result<std::vector<uint8_t>> raw = dnsWmiValue(p.value);
    const bool cleared = properties.Clear(ctx, p) == wmi::kSOk;
    if (!name) return dnsWmiNRPTFailure("wmi_property_name");
    if (!raw) return dnsWmiNRPTFailure("wmi_property_value");
    if (!cleared) return dnsWmiNRPTFailure("wmi_property_clear");
    // Names are compared after lower-casing, so two properties that differ only in case collide
    // here instead of one silently replacing the other.
    if (row.contains(*name)) return dnsWmiNRPTFailure("wmi_property_duplicate");
    if (row.size() >= kMaxProperties || size + raw->size() + 2 * p.name.size() > kMaxRowBytes) {
      return dnsWmiNRPTFailure("wmi_property_limit");
    }
    size += raw->size() + 2 * p.name.size();
    row.emplace(std::move(*name), DNSWmiField{cim, kind, std::move(*raw)});
  }
  if (row.empty() || ctx.Done()) return ErrDNSPolicyUnconfirmed;
  return row;
}

// Hashes the label, a zero byte, the row count, then each row behind its length. Counts and
// lengths precede whatever varies in size, so bytes cannot move between neighbouring fields or
// rows and still give the same digest. An empty list is valid and has a digest of its own.
Result<DNSDigest> dnsWmiDigest(const std::vector<DNSWmiRow>& rows) {
  if (rows.size() > kMaxRows) return ErrDNSPolicyUnconfirmed;
  std::vector<std::vector<uint8_t>> encoded;
  size_t list_cost = 0;
  for (const DNSWmiRow& row : rows) {
    if (!RowWithinBudget(row, list_cost)) return ErrDNSPolicyUnconfirmed;
    std::vector<uint8_t> out;
    PutLE(out, row.size(), 4);
    for (const auto& [name, field] : row) {  // std::map: ascending byte order
      if (name.empty() || *PropertyName(strings::Utf8ToUtf16(name)) != name) {
        return ErrDNSPolicyUnconfirmed;
      }
      PutLE(out, name.size(), 4);
      out.insert(out.end(), name.begin(), name.end());
      PutLE(out, static_cast<uint32_t>(field.cim), 4);
      PutLE(out, field.kind, 2);
      PutLE(out, field.raw.size(), 4);
      out.insert(out.end(), field.raw.begin(), field.raw.end());
    }
    encoded.push_back(std::move(out));
  }
  // Sorting the encoded rows makes the digest independent of the order in which the service lists
  // them. It also brings equal rows together, which the duplicate check that follows depends on.
  std::sort(encoded.begin(), encoded.end());
  if (std::adjacent_find(encoded.begin(), encoded.end()) != encoded.end()) {
    return ErrDNSPolicyUnconfirmed;
  }
  crypto::Sha256Hasher hash;
  hash.Update(kDigestOpening);
  const uint8_t zero = 0;
  hash.Update(crypto::ByteView(&zero, 1));
  std::vector<uint8_t> count;
  PutLE(count, encoded.size(), 4);
  hash.Update(crypto::ByteView(count.data(), count.size()));
  for (const std::vector<uint8_t>& row : encoded) {
    std::vector<uint8_t> length;
    PutLE(length, row.size(), 4);
    hash.Update(crypto::ByteView(length.data(), length.size()));
    hash.Update(crypto::ByteView(row.data(), row.size()));
  }
  return hash.Finish();
}

// Unlike the rule list, an adapter list may not be empty. Setting ids and interface indexes must
// each be unique, and one bad row refuses the whole list, so the counts always describe every row
// in the digest.
Result<DNSWmiNetBIOS> dnsWmiNetBIOSRows(const std::vector<DNSWmiRow>& rows) {
  if (rows.empty() || rows.size() > kMaxRows) return ErrDNSPolicyUnconfirmed;
  std::set<std::vector<uint8_t>> settings;
  std::set<uint32_t> indexes;
  DNSWmiNetBIOS out;
  for (const DNSWmiRow& row : rows) {
    auto setting = row.find("settingid");
    if (setting == row.end() || setting->second.cim != wmi::kCimString ||
        setting->second.kind != wmi::kVtBstr || setting->second.raw.empty() ||
        setting->second.raw.size() % 2 != 0 || !settings.insert(setting->second.raw).second) {
      return ErrDNSPolicyUnconfirmed;
    }
    if (!IsUint32Field(row, "interfaceindex")) return ErrDNSPolicyUnconfirmed;
    const uint32_t index = ReadU32(row.at("interfaceindex").raw);
    // Zero is refused as an index, and a failed insert means an earlier row already had this one.
    if (index == 0 || !indexes.insert(index).second) return ErrDNSPolicyUnconfirmed;
    if (!IsUint32Field(row, "tcpipnetbiosoptions")) return ErrDNSPolicyUnconfirmed;
    const uint32_t option = ReadU32(row.at("tcpipnetbiosoptions").raw);
    if (option > 2) return ErrDNSPolicyUnconfirmed;
    auto enabled = row.find("ipenabled");
    // Only a true value passes, encoded as FF FF by ScalarValue; an adapter reported as not
    // enabled fails the list instead of being skipped.
    if (enabled == row.end() || enabled->second.cim != wmi::kCimBoolean ||
        enabled->second.kind != wmi::kVtBool ||
        enabled->second.raw != std::vector<uint8_t>{0xFF, 0xFF}) {
      return ErrDNSPolicyUnconfirmed;
    }
    if (option == 2) out.disabled++;
  }
  Result<DNSDigest> digest = dnsWmiDigest(rows);
  if (!digest) return ErrDNSPolicyUnconfirmed;
  out.adapters = static_cast<int64_t>(rows.size());
  out.digest = *digest;
  return out;
}

// The two reads are independent: if one fails, `out` still carries the other's results and the
// status is an error, so a caller must look at NRPTRead and NetBIOSRead before using either half.
// Success needs both.
Status SnapshotWindowsDNSSources(const Context& ctx, WindowsDNSSourceInventory& out) {
  out = WindowsDNSSourceInventory{};
  if (ctx.Done()) return ErrDNSPolicyUnconfirmed;
  WindowsDNSSourceInventory read;
  Result<NrptResult> nrpt = ReadNRPT(ctx);
  if (nrpt) {
    read.NRPTRead = true;
    read.NRPTOverrides = nrpt->rules;
    read.NRPTContent = nrpt->digest;
  } else {
    const std::string stage = dnsWmiNRPTStage(nrpt.error());
    read.NRPTFailureStage = stage.empty() ? "nrpt_unconfirmed" : stage;
  }
  if (!ctx.Done()) {
    if (Result<DNSWmiNetBIOS> adapters = ReadNetBIOS(ctx)) {
      read.NetBIOSRead = true;
      read.IPAdapters = adapters->adapters;
      read.NetBIOSDisabled = adapters->disabled;
      read.AdapterContent = adapters->digest;
    }
  }
  // Results are gathered in `read` and published only past this point, so a cancelled snapshot
  // leaves `out` in its reset state even when both reads had finished.
  if (ctx.Done()) return ErrDNSPolicyUnconfirmed;
  out = std::move(read);
  if (out.NRPTRead && out.NetBIOSRead) return OkStatus();
  return ErrDNSPolicyUnconfirmed;
}

}  // namespace vantora::networkhost::dns
