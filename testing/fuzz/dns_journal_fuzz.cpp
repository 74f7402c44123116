// Fuzzes the DNS journal reader: any bytes either fail or give a valid record whose compact
// encoding reads back as the same record and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/runtime/networkhost/dns/journal_record.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = vantora::networkhost::dns;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto record = dns::decodeDNSRecoveryRecord(doc);
  if (!record) return 0;
  Require(static_cast<bool>(dns::validateDNSRecoveryRecord(*record)));
  auto encoded = dns::encodeDNSRecoveryRecord(*record);
  Require(encoded.has_value());
  auto again = dns::decodeDNSRecoveryRecord(*encoded);
  Require(again.has_value() && *again == *record);
  auto reencoded = dns::encodeDNSRecoveryRecord(*again);
  Require(reencoded.has_value() && *reencoded == *encoded);
  return 0;
}
