// Fuzzes the readers of the tracked proxy records (closure receipt, admission, epoch
// certificate): any input is taken or refused without fault; a record that is taken and valid
// is written in its compact form, and that form reads back equal.
//
// Seed corpus: fuzz_corpus/vantora_proxy_records_fuzz/ (scripts/fuzz runs it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/runtime/host/proxy_records.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

template <typename Record, typename Decode, typename... Valid>
void RoundTrip(std::string_view text, Decode decode, Valid... valid_args) {
  vantora::Result<Record> record = decode(text);
  if (!record) {
    Require(record.error().Text() == vantora::host::kProxyRecordInvalid);
    return;
  }
  Require(text.size() <= vantora::host::kProxyRecordMaxBytes);
  vantora::Result<std::string> encoded = vantora::host::EncodeRecord(*record);
  Require(static_cast<bool>(encoded));
  vantora::Result<Record> again = decode(*encoded);
  Require(again && *again == *record);
  (void)valid(*record, valid_args...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantora::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<ProxyClosureReceipt>(text, DecodeClosureReceipt);
  RoundTrip<ProxyAdmission>(text, DecodeAdmission);
  static const std::string kEpoch(32, 'a');
  RoundTrip<ProxyEpochCertificate>(text, DecodeEpochCertificate, std::string_view(kEpoch));
  return 0;
}
