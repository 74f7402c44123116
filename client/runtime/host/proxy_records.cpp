/*
 * Converts proxy records to and from JSON text, tests their contents and builds their file names.
 * A reader passes the text through ExactKeys, which yields raw JSON per key, and then through one
 * typed reader per field. Decoding and validity are separate steps: a record with the wrong scope
 * or schema decodes without error, and the caller must pass it to valid() before relying on it.
 * The encoders do not test their input either. Nothing here keeps state between calls.
 */
#include "client/runtime/host/proxy_records.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "client/runtime/host/protocol.h"
#include "client/runtime/host/wire_json.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::host {
namespace {

Error Invalid() { return Error(kProxyRecordInvalid); }

}  // namespace

namespace record_fields {

// The size is tested before any parsing. On success each key in `keys` is present, which is why
// the decoders can use at() without a test.
Result<Members> ExactKeys(std::string_view text, const std::vector<std::string>& keys) {
  if (text.size() > kProxyRecordMaxBytes) return Invalid();
  Result<Members> members = wire::connectEnvelope(text, keys);
  if (!members) return Invalid();
  return members;
}

// The JSON number of an integer field: an optional minus and digits, no fraction or exponent.
bool ReadInteger(const std::string& raw, int64_t& out) {
  // from_chars takes no leading space or plus sign, and stopping short of `end` refuses a tail, as
  // in "1.0" or "1e3".
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, out);
  // The last tests refuse spellings that from_chars accepts: "01", "-01" and "-0". "0" passes
  // because the leading zero test needs a second character. `out` may have been written even when
  // the answer is false.
  return ec == std::errc() && ptr == end && !raw.empty() && raw != "-0" &&
         !(raw.size() > 1 && raw[0] == '0') && !(raw.size() > 2 && raw[0] == '-' && raw[1] == '0');
}

bool ReadString(const std::string& raw, std::string& out) {
  Result<std::string> decoded = wire::DecodeString(raw);
  if (!decoded) return false;
  // Assigned only after decoding succeeded, so a failure leaves `out` as it was.
  out = std::move(*decoded);
  return true;
}

bool ReadBool(const std::string& raw, bool& out) {
  // This compares raw JSON text, so a quoted "true" is a string and is refused.
  if (raw != "true" && raw != "false") return false;
  out = raw == "true";
  return true;
}

bool LeftoverTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  // The prefix alone is not a leftover name: at least one digit must follow.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Parsing is the range test: 18446744073709551615 passes, and one more overflows and fails.
  // Leading zeros are accepted.
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

}  // namespace record_fields

using namespace record_fields;  // NOLINT(google-build-using-namespace): this file's own helpers

// cleanupVerified must be true, so a well-formed receipt that says false proves nothing and is
// invalid.
bool valid(const ProxyClosureReceipt& r) {
  return r.schema == 1 && r.scope == kClosureReceiptScope && validConnectOperationID(r.hostEpoch) &&
         validConnectOperationID(r.requestKey) && validConnectOperationID(r.operationId) &&
         r.cleanupVerified;
}

bool valid(const ProxyAdmission& a) {
  return a.schema == 1 && a.scope == kAdmissionScope && validConnectOperationID(a.hostEpoch) &&
         validConnectOperationID(a.requestKey) && validConnectOperationID(a.operationId);
}

// The equality ties the certificate to the run asked about; testing the form of `epoch` then
// covers hostEpoch as well.
bool valid(const ProxyEpochCertificate& c, std::string_view epoch) {
  return c.schema == 1 && c.scope == kEpochCertificateScope && c.hostEpoch == epoch &&
         validConnectOperationID(epoch) && c.containment == kEpochContainment;
}

bool valid(const ProxyRecoveryProof& p) {
  if (p.schema != 1 || p.scope != kRecoveryProofScope || !validConnectOperationID(p.hostEpoch) ||
      !validConnectOperationID(p.requestKey) || !p.retirementVerified) {
    return false;
  }
  // The outcome and the operation id must agree: "closed" names an operation, "not_accepted" has
  // an empty id, and any other outcome is invalid.
  if (p.outcome == kOutcomeClosed) return validConnectOperationID(p.operationId);
  return p.outcome == kOutcomeNotAccepted && p.operationId.empty();
}

// The order of the calls is the order of the keys in the file, so equal receipts give equal text.
Result<std::string> EncodeRecord(const ProxyClosureReceipt& r) {
  json::Writer w;
  w.Field("schema", r.schema)
      .Field("scope", r.scope)
      .Field("hostEpoch", r.hostEpoch)
      .Field("requestKey", r.requestKey)
      .Field("operationId", r.operationId)
      .Field("cleanupVerified", r.cleanupVerified);
  return w.Dump();
}

// DecodeAdmission demands exactly these keys, so a field added or renamed on one side must change
// on the other.
Result<std::string> EncodeRecord(const ProxyAdmission& a) {
  json::Writer w;
  w.Field("schema", a.schema)
      .Field("scope", a.scope)
      .Field("hostEpoch", a.hostEpoch)
      .Field("requestKey", a.requestKey)
      .Field("operationId", a.operationId);
  return w.Dump();
}

Result<std::string> EncodeRecord(const ProxyEpochCertificate& c) {
  json::Writer w;
  w.Field("schema", c.schema)
      .Field("scope", c.scope)
      .Field("hostEpoch", c.hostEpoch)
      .Field("containment", c.containment);
  return w.Dump();
}

// operationId is written even when empty, so both outcomes have the same keys.
Result<std::string> EncodeRecord(const ProxyRecoveryProof& p) {
  json::Writer w;
  w.Field("schema", p.schema)
      .Field("scope", p.scope)
      .Field("hostEpoch", p.hostEpoch)
      .Field("requestKey", p.requestKey)
      .Field("operationId", p.operationId)
      .Field("outcome", p.outcome)
      .Field("retirementVerified", p.retirementVerified);
  return w.Dump();
}

Result<ProxyClosureReceipt> DecodeClosureReceipt(std::string_view text) {
  // This list and the at() calls below must name the same keys: at() throws for a key that is not
  // in the map.
  Result<Members> m = ExactKeys(text, {"schema", "scope", "hostEpoch", "requestKey",
                                       "operationId", "cleanupVerified"});
  if (!m) return m.error();
  ProxyClosureReceipt r;
  // Reading stops at the first bad field, and the half-filled receipt is dropped.
  if (!ReadInteger(m->at("schema"), r.schema) || !ReadString(m->at("scope"), r.scope) ||
      !ReadString(m->at("hostEpoch"), r.hostEpoch) ||
      !ReadString(m->at("requestKey"), r.requestKey) ||
      !ReadString(m->at("operationId"), r.operationId) ||
      !ReadBool(m->at("cleanupVerified"), r.cleanupVerified)) {
    return Invalid();
  }
  return r;
}

Result<ProxyAdmission> DecodeAdmission(std::string_view text) {
  Result<Members> m =
      ExactKeys(text, {"schema", "scope", "hostEpoch", "requestKey", "operationId"});
  if (!m) return m.error();
  ProxyAdmission a;
  if (!ReadInteger(m->at("schema"), a.schema) || !ReadString(m->at("scope"), a.scope) ||
      !ReadString(m->at("hostEpoch"), a.hostEpoch) ||
      !ReadString(m->at("requestKey"), a.requestKey) ||
      !ReadString(m->at("operationId"), a.operationId)) {
    return Invalid();
  }
  return a;
}

Result<ProxyEpochCertificate> DecodeEpochCertificate(std::string_view text) {
  Result<Members> m = ExactKeys(text, {"schema", "scope", "hostEpoch", "containment"});
  if (!m) return m.error();
  ProxyEpochCertificate c;
  // scope and containment are taken as any strings here; valid() compares them with the constants.
  if (!ReadInteger(m->at("schema"), c.schema) || !ReadString(m->at("scope"), c.scope) ||
      !ReadString(m->at("hostEpoch"), c.hostEpoch) ||
      !ReadString(m->at("containment"), c.containment)) {
    return Invalid();
  }
  return c;
}

// The parts are joined as given, so the epoch and key need their form tested beforehand.
std::string ReceiptFileName(std::string_view epoch, std::string_view key) {
  return std::string(epoch) + "-" + std::string(key) + ".receipt";
}

// The ending tells admissions from the certificates that lie in the same folder.
std::string AdmissionFileName(std::string_view epoch, std::string_view key) {
  return std::string(epoch) + "-" + std::string(key) + ".admission";
}

std::string CertificateFileName(std::string_view epoch) { return std::string(epoch) + ".epoch"; }

Status callClosureRecorder(const Context& ctx, const ProxyClosureReceipt& receipt,
                           const ClosureRecordFn& record) {
  // A fault can strike before or after the receipt is stored, so this code does not mean that
  // nothing was written.
  return GuardedCall("callClosureRecorder", kOperationReceiptUnconfirmed, record, ctx, receipt);
}

Result<std::shared_ptr<const ProxyClosureReceipt>> callClosureLookup(
    const Context& ctx, const std::string& epoch, const std::string& key,
    const ClosureLookupFn& lookup) {
  return GuardedCall("callClosureLookup", kClosureLookupUnconfirmed, lookup, ctx, epoch, key);
}

}  // namespace vantora::host
