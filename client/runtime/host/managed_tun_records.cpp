/*
 * Turns managed tunnel records into JSON text and back, and tests whether their values are
 * acceptable. Reading takes two steps: a decoder accepts only the exact keys with values of the
 * right type, then the caller applies valid() to the schema, scope and identifiers. The epoch
 * certificate has no valid() overload here, so whoever decodes one has to compare its values
 * itself. The admission borrows the reader and writer of the proxy admission, which carries the
 * same fields.
 */
#include "client/runtime/host/managed_tun_records.h"

#include "client/runtime/host/protocol.h"
#include "client/runtime/host/proxy_records.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::host {
namespace {

using namespace record_fields;  // NOLINT(google-build-using-namespace): the record readers

constexpr std::string_view kOutcomeClosedText = "closed";
constexpr std::string_view kOutcomeNotAcceptedText = "not_accepted";

bool ids3(const std::string& a, const std::string& b, const std::string& c) {
  return validConnectOperationID(a) && validConnectOperationID(b) && validConnectOperationID(c);
}

}  // namespace

Result<ManagedTunEpoch> DecodeManagedTunEpoch(std::string_view text) {
  Result<Members> m =
      ExactKeys(text, {"schema", "scope", "hostEpoch", "containment", "recoveryPolicy"});
  if (!m) return m.error();
  ManagedTunEpoch c;
  // Reading stops at the first member of the wrong type, and the partly filled record is dropped.
  // The at() calls rely on ExactKeys having succeeded with these same names, so both lists must
  // change together.
  if (!ReadInteger(m->at("schema"), c.schema) || !ReadString(m->at("scope"), c.scope) ||
      !ReadString(m->at("hostEpoch"), c.hostEpoch) ||
      !ReadString(m->at("containment"), c.containment) ||
      !ReadString(m->at("recoveryPolicy"), c.recoveryPolicy)) {
    return Error(kProxyRecordInvalid);
  }
  return c;
}

// The same keys as a tracked proxy admission; only the scope differs, which validity tests.
Result<ManagedTunAdmission> DecodeManagedTunAdmission(std::string_view text) {
  Result<ProxyAdmission> read = DecodeAdmission(text);
  if (!read) return read.error();
  // The members are given by position and four of the five are strings, so swapping two of them
  // would still compile; the order must follow both structs.
  return ManagedTunAdmission{read->schema, read->scope, read->hostEpoch, read->requestKey,
                             read->operationId};
}

Result<ManagedTunClosure> DecodeManagedTunClosure(std::string_view text) {
  Result<Members> m = ExactKeys(
      text, {"schema", "scope", "hostEpoch", "requestKey", "operationId", "networkRetired"});
  if (!m) return m.error();
  ManagedTunClosure c;
  if (!ReadInteger(m->at("schema"), c.schema) || !ReadString(m->at("scope"), c.scope) ||
      !ReadString(m->at("hostEpoch"), c.hostEpoch) ||
      !ReadString(m->at("requestKey"), c.requestKey) ||
      !ReadString(m->at("operationId"), c.operationId) ||
      !ReadBool(m->at("networkRetired"), c.networkRetired)) {
    return Error(kProxyRecordInvalid);
  }
  return c;
}

bool valid(const ManagedTunAdmission& a) {
  return a.schema == 1 && a.scope == kManagedTunAdmissionScope &&
         ids3(a.hostEpoch, a.requestKey, a.operationId);
}

bool valid(const ManagedTunClosure& c) {
  // A closure whose networkRetired is false decodes without error but is refused here.
  return c.schema == 1 && c.scope == kManagedTunClosureScope && c.networkRetired &&
         ids3(c.hostEpoch, c.requestKey, c.operationId);
}

// The outcome decides what the operation id must be: "closed" needs a well-formed one,
// "not_accepted" needs it empty, and other text fails. A proof with vpnVerified set is refused
// whatever its outcome.
bool valid(const ManagedTunRecoveryProof& p) {
  if (p.schema != 1 || p.scope != kManagedTunProofScope || !p.processRetired ||
      !p.networkRetired || p.vpnVerified || !validConnectOperationID(p.hostEpoch) ||
      !validConnectOperationID(p.requestKey)) {
    return false;
  }
  if (p.outcome == kOutcomeClosedText) return validConnectOperationID(p.operationId);
  return p.outcome == kOutcomeNotAcceptedText && p.operationId.empty();
}

Result<std::string> EncodeRecord(const ManagedTunEpoch& c) {
  json::Writer w;
  w.Field("schema", c.schema)
      .Field("scope", c.scope)
      .Field("hostEpoch", c.hostEpoch)
      .Field("containment", c.containment)
      .Field("recoveryPolicy", c.recoveryPolicy);
  return w.Dump();
}

Result<std::string> EncodeRecord(const ManagedTunAdmission& a) {
  return EncodeRecord(ProxyAdmission{a.schema, a.scope, a.hostEpoch, a.requestKey, a.operationId});
}

Result<std::string> EncodeRecord(const ManagedTunClosure& c) {
  // These six keys must match the ones DecodeManagedTunClosure expects, because the store decodes
  // what it has written and compares it with the original.
  json::Writer w;
  w.Field("schema", c.schema)
      .Field("scope", c.scope)
      .Field("hostEpoch", c.hostEpoch)
      .Field("requestKey", c.requestKey)
      .Field("operationId", c.operationId)
      .Field("networkRetired", c.networkRetired);
  return w.Dump();
}

Result<std::string> EncodeRecord(const ManagedTunRecoveryProof& p) {
  json::Writer w;
  w.Field("schema", p.schema)
      .Field("scope", p.scope)
      .Field("hostEpoch", p.hostEpoch)
      .Field("requestKey", p.requestKey)
      .Field("operationId", p.operationId)
      .Field("outcome", p.outcome)
      .Field("processRetired", p.processRetired)
      .Field("networkRetired", p.networkRetired)
      .Field("vpnVerified", p.vpnVerified);
  return w.Dump();
}

Status tunAuthority(const std::function<Status()>& authority) {
  return GuardedCall("tunAuthority", kManagedTunRecoveryUnconfirmed, authority);
}

}  // namespace vantora::host
