// The durable records of tracked proxy operations: the closure receipt that proves one operation
// was closed with its clean-up verified, the admission written before an operation's work
// starts, the certificate that a host run's proxy processes are contained, and the recovery
// proof answered for an operation of an earlier run. Each has one compact JSON form; the
// readers take exactly the record's keys and nothing else. No file or platform work here.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// A record file is at most this many bytes; readers look at one byte more to tell.
inline constexpr size_t kProxyRecordMaxBytes = 2048;

inline constexpr std::string_view kClosureReceiptScope = "proxy_closure_receipt";
inline constexpr std::string_view kAdmissionScope = "proxy_admission";
inline constexpr std::string_view kEpochCertificateScope = "proxy_epoch_certificate";
inline constexpr std::string_view kRecoveryProofScope = "proxy_recovery_proof";
inline constexpr std::string_view kEpochContainment = "windows_named_job_v1";
inline constexpr std::string_view kOutcomeClosed = "closed";
inline constexpr std::string_view kOutcomeNotAccepted = "not_accepted";

struct ProxyClosureReceipt {
  int64_t schema = 1;
  std::string scope = std::string(kClosureReceiptScope);
  std::string hostEpoch;
  std::string requestKey;
  std::string operationId;
  bool cleanupVerified = true;
  friend bool operator==(const ProxyClosureReceipt&, const ProxyClosureReceipt&) = default;
};

struct ProxyAdmission {
  int64_t schema = 1;
  std::string scope = std::string(kAdmissionScope);
  std::string hostEpoch;
  std::string requestKey;
  std::string operationId;
  friend bool operator==(const ProxyAdmission&, const ProxyAdmission&) = default;
};

struct ProxyEpochCertificate {
  int64_t schema = 1;
  std::string scope = std::string(kEpochCertificateScope);
  std::string hostEpoch;
  std::string containment = std::string(kEpochContainment);
  friend bool operator==(const ProxyEpochCertificate&, const ProxyEpochCertificate&) = default;
};

struct ProxyRecoveryProof {
  int64_t schema = 1;
  std::string scope = std::string(kRecoveryProofScope);
  std::string hostEpoch;
  std::string requestKey;
  std::string operationId;  // empty for "not_accepted"
  std::string outcome;
  bool retirementVerified = true;
  friend bool operator==(const ProxyRecoveryProof&, const ProxyRecoveryProof&) = default;
};

// Identifiers (host epochs, request keys, operation ids) follow validConnectOperationID.
bool valid(const ProxyClosureReceipt& receipt);
bool valid(const ProxyAdmission& admission);
// The certificate of `epoch`.
bool valid(const ProxyEpochCertificate& certificate, std::string_view epoch);
bool valid(const ProxyRecoveryProof& proof);

// The compact JSON form, keys in the records' order.
Result<std::string> EncodeRecord(const ProxyClosureReceipt& receipt);
Result<std::string> EncodeRecord(const ProxyAdmission& admission);
Result<std::string> EncodeRecord(const ProxyEpochCertificate& certificate);
Result<std::string> EncodeRecord(const ProxyRecoveryProof& proof);

// Strict readers: at most kProxyRecordMaxBytes, exactly the record's keys (any order, each
// once, exact case), each value of its field's JSON type, nothing but white space after the
// object. Any other text is "proxy_record_invalid". Validity is the caller's test.
inline constexpr std::string_view kProxyRecordInvalid = "proxy_record_invalid";
Result<ProxyClosureReceipt> DecodeClosureReceipt(std::string_view text);
Result<ProxyAdmission> DecodeAdmission(std::string_view text);
Result<ProxyEpochCertificate> DecodeEpochCertificate(std::string_view text);

// The field readers of the strict record readers, for other record families of the data folder.
namespace record_fields {
using Members = std::map<std::string, std::string>;
// The object's members as raw JSON text when its keys are exactly `keys` and it fits the cap.
Result<Members> ExactKeys(std::string_view text, const std::vector<std::string>& keys);
bool ReadInteger(const std::string& raw, int64_t& out);
bool ReadString(const std::string& raw, std::string& out);
bool ReadBool(const std::string& raw, bool& out);
// `prefix` and a decimal number of up to 64 bits: a temporary file of an interrupted write.
bool LeftoverTempName(std::string_view name, std::string_view prefix);
}  // namespace record_fields

// File names: "<epoch>-<key>.receipt", "<epoch>-<key>.admission", "<epoch>.epoch".
std::string ReceiptFileName(std::string_view epoch, std::string_view key);
std::string AdmissionFileName(std::string_view epoch, std::string_view key);
std::string CertificateFileName(std::string_view epoch);

inline constexpr std::string_view kOperationReceiptUnconfirmed = "operation_receipt_unconfirmed";
inline constexpr std::string_view kClosureLookupUnconfirmed = "closure_lookup_unconfirmed";

// The receipt functions a host hands to the control server.
using ClosureRecordFn = std::function<Status(const Context&, const ProxyClosureReceipt&)>;
using ClosureLookupFn = std::function<Result<std::shared_ptr<const ProxyClosureReceipt>>(
    const Context&, const std::string& epoch, const std::string& key)>;

// Guarded calls of those functions: an absent function or a fault inside it (reported under
// the call's name) becomes kOperationReceiptUnconfirmed or kClosureLookupUnconfirmed.
Status callClosureRecorder(const Context& ctx, const ProxyClosureReceipt& receipt,
                           const ClosureRecordFn& record);
Result<std::shared_ptr<const ProxyClosureReceipt>> callClosureLookup(
    const Context& ctx, const std::string& epoch, const std::string& key,
    const ClosureLookupFn& lookup);

}  // namespace vantora::host
