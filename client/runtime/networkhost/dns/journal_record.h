// The record of a DNS recovery journal: one takeover plan under the id of the network
// transaction that owns it, its stage, the compact document it is stored as, and the reader
// of that document. The reader works on bytes alone so it can be checked without files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/plan.h"

namespace vantora::networkhost::dns {

// Stages of a schema-2 record. A schema-1 record has none and counts as an unconfirmed intent.
inline constexpr std::string_view kStageIntent = "intent";    // written before the live change
inline constexpr std::string_view kStageApplied = "applied";  // the change was made, read back

// A journal document is read only when it has 1 to this many bytes.
inline constexpr size_t kMaxDNSRecoveryBytes = 16384;

struct DNSRecoveryRecord {
  int64_t Schema = 0;  // 1 or 2
  std::string ID;      // the owning network transaction's recovery id
  DNSOwnershipPlan Plan;
  std::string Stage;  // schema 2 only; empty otherwise

  // Member by member; server lists element by element in order.
  bool operator==(const DNSRecoveryRecord&) const = default;
};

// Schema 1 without a stage or schema 2 with "intent" or "applied", a valid id, Before and
// Desired of one identity with Desired static: else ErrRecoveryInvalid. An invalid Before or
// Desired gives its own ErrDNSSnapshotInvalid.
Status validateDNSRecoveryRecord(const DNSRecoveryRecord& record);

// Compact JSON, members in the order schema, id, plan {before, desired}, stage; each
// configuration as interfaceId, interfaceIndex, family, origin, servers; empty servers and an
// empty stage left out.
Result<std::string> encodeDNSRecoveryRecord(const DNSRecoveryRecord& record);

// The journal document to a valid record: 1 to 16384 bytes (else "recovery_record_invalid:
// invalid journal size"), strict JSON (one value, depth at most 64, no two keys of an object
// equal after case folding), keys matched ignoring case, no unknown member, then
// validateDNSRecoveryRecord. Every refusal but the validation's is ErrRecoveryInvalid.
Result<DNSRecoveryRecord> decodeDNSRecoveryRecord(std::string_view doc);

}  // namespace vantora::networkhost::dns
