// Fuzzes the readers of the recovery journals on raw documents: a reader never crashes, and a
// record it accepts survives its own encoder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/runtime/networkhost/dns/journal_record.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace {

using namespace vantora::networkhost::recovery;

// Unlike assert, this still checks when NDEBUG is defined, and libFuzzer reports the abort as a
// crash.
void Require(bool condition) {
  if (!condition) std::abort();
}

// Compares records, not text, so an accepted document need not be laid out as the encoder writes
// it.
void RouteJournal(std::string_view doc) {
  auto record = DecodeRecoveryDocument(doc);
  if (!record) return;
  auto encoded = EncodeRecoveryRecord(*record);
  Require(encoded.has_value());
  auto again = DecodeRecoveryDocument(*encoded);
  // has_value() comes first so that a failed second decode aborts here and is never dereferenced.
  Require(again.has_value() && *again == *record);
}

void AdapterJournal(std::string_view doc) {
  auto intent = DecodeAdapterIntentDocument(doc);
  if (!intent) return;
  auto encoded = EncodeAdapterIntent(*intent);
  // A refusal here means the decoder let through an intent its own encoder will not write.
  Require(encoded.has_value());
  auto again = DecodeAdapterIntentDocument(*encoded);
  Require(again.has_value() && *again == *intent);
}

// Stops at equal records; the DNS journal's own fuzz target also runs the validator and compares
// the bytes of a second encoding.
void DNSJournal(std::string_view doc) {
  auto record = vantora::networkhost::dns::decodeDNSRecoveryRecord(doc);
  if (!record) return;
  auto encoded = vantora::networkhost::dns::encodeDNSRecoveryRecord(*record);
  Require(encoded.has_value());
  auto again = vantora::networkhost::dns::decodeDNSRecoveryRecord(*encoded);
  Require(again.has_value() && *again == *record);
}

void FilterJournal(std::string_view doc) {
  auto record = vantora::networkhost::filter::DecodeTrafficFilterDocument(doc);
  if (!record) return;
  // Tested before encoding, so the limit is held against the decoder itself: 1 and 64 rules pass,
  // 0 or 65 abort.
  Require(!record->rules.empty() && record->rules.size() <= 64);
  auto encoded = vantora::networkhost::filter::EncodeTrafficFilterRecord(*record);
  Require(encoded.has_value());
  auto again = vantora::networkhost::filter::DecodeTrafficFilterDocument(*encoded);
  Require(again.has_value() && *again == *record);
}

}  // namespace

// No byte is used as a selector: all four readers get the whole input, and a refusal returns only
// from its own helper, so the next still runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  RouteJournal(doc);
  AdapterJournal(doc);
  DNSJournal(doc);
  FilterJournal(doc);
  return 0;
}
