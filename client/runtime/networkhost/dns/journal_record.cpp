/*
 * Turns a recovery record into its stored JSON and back, and holds the rules that decide which
 * records are valid. The encoder writes what it is given without checking it, so its callers
 * validate first. The decoder works from the outside in: size, ambiguous keys, strict parsing,
 * binding of members, and validation last. Faults of the document carry the recovery code, while a
 * fault in either configuration keeps the code of the configuration check, so a caller can tell
 * the two apart.
 */
#include "client/runtime/networkhost/dns/journal_record.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal_file.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::networkhost::dns {
namespace {

using journal::ErrRecoveryInvalid;

Error Invalid(std::string_view why) { return Error::Wrap("", ErrRecoveryInvalid, why); }

json::Writer EncodeConfiguration(const DNSConfiguration& row) {
  json::Writer w;
  w.Field("interfaceId", row.InterfaceID)
      .Field("interfaceIndex", row.InterfaceIndex)
      .Field("family", row.Family)
      .Field("origin", row.Origin);
  // An empty list is left out and comes back as empty, because the decoder treats "servers" as
  // optional.
  if (!row.Servers.empty()) {
    nlohmann::json servers = nlohmann::json::array();
    for (const netaddr::Address& server : row.Servers) servers.push_back(server.ToString());
    w.Field("servers", servers);
  }
  return w;
}

Status DecodeConfiguration(const nlohmann::json& value, DNSConfiguration* out) {
  if (!value.is_object()) return Invalid(": configuration is not an object");
  // Servers are bound as text first and parsed only after Finish has accepted the whole object.
  std::vector<std::string> servers;
  json::Binder b(value, {.fold_keys = true});
  b.Required("interfaceId", &out->InterfaceID)
      .Required("interfaceIndex", &out->InterfaceIndex)
      .Required("family", &out->Family)
      .Required("origin", &out->Origin)
      .Optional("servers", &servers);
  if (Status s = b.Finish(); !s) return Invalid(": " + s.error().Text());
  out->Servers.clear();
  for (const std::string& text : servers) {
    // A zone is read so that validation refuses it as a configuration fault, like any other
    // server the system's settings cannot hold.
    auto server = netaddr::Address::Parse(text, {.allow_zone = true});
    if (!server) return Invalid(": " + server.error().Text());
    out->Servers.push_back(*server);
  }
  return OkStatus();
}

}  // namespace

Status validateDNSRecoveryRecord(const DNSRecoveryRecord& record) {
  const bool staged = record.Stage == kStageIntent || record.Stage == kStageApplied;
  // Only matching pairs pass: schema 1 with "" and schema 2 with "intent" or "applied". Schema 1
  // with "applied" fails the first half and schema 2 with "" the second, so both are refused.
  if (!(record.Schema == 1 && record.Stage.empty()) && !(record.Schema == 2 && staged)) {
    return ErrRecoveryInvalid;
  }
  if (!journal::validRecoveryID(record.ID)) return ErrRecoveryInvalid;
  // Both sides are checked on their own before they are compared, and their errors are returned as
  // they are.
  if (Status s = validateDNSConfiguration(record.Plan.Before); !s) return s;
  if (Status s = validateDNSConfiguration(record.Plan.Desired); !s) return s;
  if (!sameDNSIdentity(record.Plan.Before, record.Plan.Desired) ||
      record.Plan.Desired.Origin != kOriginStatic) {
    return ErrRecoveryInvalid;
  }
  return OkStatus();
}

Result<std::string> encodeDNSRecoveryRecord(const DNSRecoveryRecord& record) {
  json::Writer plan;
  plan.Field("before", EncodeConfiguration(record.Plan.Before))
      .Field("desired", EncodeConfiguration(record.Plan.Desired));
  json::Writer w;
  w.Field("schema", record.Schema).Field("id", record.ID).Field("plan", plan);
  w.FieldOmitEmpty("stage", record.Stage);
  return w.Dump();
}

Result<DNSRecoveryRecord> decodeDNSRecoveryRecord(std::string_view doc) {
  if (doc.empty() || doc.size() > kMaxDNSRecoveryBytes) return journal::InvalidJournalSize();
  // Has to come before binding: keys are matched without regard to case, so "id" and "ID" would
  // both name the same field.
  if (!journal::unambiguousJournalJSON(doc)) return Invalid(": ambiguous journal document");
  auto value = json::ParseStrict(doc);
  if (!value) return Invalid(": " + value.error().Text());
  if (!value->is_object()) return Invalid(": journal document is not an object");
  DNSRecoveryRecord record;
  json::Binder b(*value, {.fold_keys = true});
  b.Required("schema", &record.Schema)
      .Required("id", &record.ID)
      .Required("plan",
                [&](const nlohmann::json& plan) -> Status {
                  if (!plan.is_object()) return Invalid(": plan is not an object");
                  json::Binder p(plan, {.fold_keys = true});
                  p.Required("before", [&](const nlohmann::json& v) {
                     return DecodeConfiguration(v, &record.Plan.Before);
                   }).Required("desired", [&](const nlohmann::json& v) {
                    return DecodeConfiguration(v, &record.Plan.Desired);
                  });
                  return p.Finish();
                })
      .Optional("stage", &record.Stage);
  if (Status s = b.Finish(); !s) {
    // A refusal made by Invalid already has the code and is not wrapped twice. Other errors, such
    // as one from the plan's own binder, gain it here.
    if (s.error().Is(ErrRecoveryInvalid)) return s.error();
    return Invalid(": " + s.error().Text());
  }
  // Returned without wrapping, so an invalid server list is still reported as a configuration
  // fault.
  if (Status s = validateDNSRecoveryRecord(record); !s) return s.error();
  return record;
}

}  // namespace vantora::networkhost::dns
