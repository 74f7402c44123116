// The durable records of managed tunnel operations as text: the certificate of a host run, the
// admission of an operation, its closure with the network retired, and the recovery proof
// answered for an operation of an earlier run; their validity tests, compact JSON forms and
// strict readers; and the guarded call through which every managed tunnel authority is asked.
// No file or platform work here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

inline constexpr std::string_view kManagedTunRecoveryUnconfirmed =
    "managed_tun_recovery_unconfirmed";

inline constexpr std::string_view kManagedTunEpochScope = "managed_tun_epoch";
inline constexpr std::string_view kManagedTunAdmissionScope = "managed_tun_admission";
inline constexpr std::string_view kManagedTunClosureScope = "managed_tun_closure";
inline constexpr std::string_view kManagedTunProofScope = "managed_tun_recovery_proof";
inline constexpr std::string_view kManagedTunContainment = "windows_named_job_v1";
inline constexpr std::string_view kManagedTunRecoveryPolicy = "owned_routes_adapter_dns_filter_v1";

struct ManagedTunEpoch {
  int64_t schema = 1;
  std::string scope = std::string(kManagedTunEpochScope);
  std::string hostEpoch;
  std::string containment = std::string(kManagedTunContainment);
  std::string recoveryPolicy = std::string(kManagedTunRecoveryPolicy);
  friend bool operator==(const ManagedTunEpoch&, const ManagedTunEpoch&) = default;
};

struct ManagedTunAdmission {
  int64_t schema = 1;
  std::string scope = std::string(kManagedTunAdmissionScope);
  std::string hostEpoch;
  std::string requestKey;
  std::string operationId;
  friend bool operator==(const ManagedTunAdmission&, const ManagedTunAdmission&) = default;
};

struct ManagedTunClosure {
  int64_t schema = 1;
  std::string scope = std::string(kManagedTunClosureScope);
  std::string hostEpoch;
  std::string requestKey;
  std::string operationId;
  bool networkRetired = true;
  friend bool operator==(const ManagedTunClosure&, const ManagedTunClosure&) = default;
};

// Answered, never stored.
struct ManagedTunRecoveryProof {
  int64_t schema = 1;
  std::string scope = std::string(kManagedTunProofScope);
  std::string hostEpoch;
  std::string requestKey;
  std::string operationId;  // empty for "not_accepted"
  std::string outcome;
  bool processRetired = true;
  bool networkRetired = true;
  bool vpnVerified = false;
  friend bool operator==(const ManagedTunRecoveryProof&, const ManagedTunRecoveryProof&) = default;
};

bool valid(const ManagedTunAdmission& admission);
bool valid(const ManagedTunClosure& closure);
bool valid(const ManagedTunRecoveryProof& proof);

Result<std::string> EncodeRecord(const ManagedTunEpoch& certificate);
Result<std::string> EncodeRecord(const ManagedTunAdmission& admission);
Result<std::string> EncodeRecord(const ManagedTunClosure& closure);
Result<std::string> EncodeRecord(const ManagedTunRecoveryProof& proof);

// Calls an injected managed tunnel authority: without one, or when it faults (reported under
// "tunAuthority"), "managed_tun_recovery_unconfirmed"; otherwise its own result.
Status tunAuthority(const std::function<Status()>& authority);

// Strict readers ("proxy_record_invalid" for anything but exactly the record's keys).
Result<ManagedTunEpoch> DecodeManagedTunEpoch(std::string_view text);
Result<ManagedTunAdmission> DecodeManagedTunAdmission(std::string_view text);
Result<ManagedTunClosure> DecodeManagedTunClosure(std::string_view text);

}  // namespace vantora::host
