// The managed tunnel recovery store: in the data folder's `managed-tun-recovery`, a certificate
// for every host run that served managed tunnel operations, an admission for every operation such
// a run admitted, and a closure for every admitted operation whose network was proven retired. A
// later run proves, at its start, that the earlier runs' processes and network changes are gone
// and closes their admissions; afterwards it answers, for an earlier run and request key, whether
// the request was admitted and closed or never accepted. It writes nothing that the outside
// authorities (containment, process retirement, network recovery and audits) have not confirmed
// first; the authorities are injected and only ordered and recorded here. Records are write-once
// and never removed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/host/managed_tun_records.h"
#include "client/runtime/host/proxy_record_folder.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

inline constexpr std::string_view kManagedTunRecoveryFolder = "managed-tun-recovery";

inline constexpr std::string_view kManagedTunStoreUntrusted = "managed_tun_store_untrusted";
inline constexpr std::string_view kManagedTunCapacity = "managed_tun_capacity";
inline constexpr std::string_view kManagedTunRecordInvalid = "managed_tun_record_invalid";
inline constexpr std::string_view kManagedTunProcessRetirementUnconfirmed =
    "managed_tun_process_retirement_unconfirmed";
inline constexpr std::string_view kManagedTunNetworkRetirementUnconfirmed =
    "managed_tun_network_retirement_unconfirmed";
inline constexpr std::string_view kManagedTunClosureUnconfirmed = "managed_tun_closure_unconfirmed";
inline constexpr std::string_view kManagedTunContainmentUnconfirmed =
    "managed_tun_containment_unconfirmed";
inline constexpr std::string_view kManagedTunAdmissionUnconfirmed =
    "managed_tun_admission_unconfirmed";
inline constexpr std::string_view kManagedTunInitializationUnconfirmedCode =
    "managed_tun_initialization_unconfirmed";

// What the store asks of the world; all are required.
struct ManagedTunRecoveryAuthorities {
  // Contains the new host epoch's processes.
  std::function<Status(const std::string& epoch)> ContainEpoch;
  // Proves an earlier epoch's processes are gone.
  std::function<Status(const Context&, const std::string& epoch)> RetireEpoch;
  // Returns the owned network state to its recorded form.
  std::function<Status(const Context&)> RecoverNetwork;
  // Proves no owned network change of an earlier run remains.
  std::function<Status(const Context&)> AuditNetwork;
  // Proves one operation's resources are retired.
  std::function<Status(const Context&, const std::string& operation_id)> AuditOperation;
};

class ManagedTunRecoveryStore {
 public:
  // The store over `managed-tun-recovery` of the open data folder: "managed_tun_store_untrusted"
  // unless it is a real folder only the system may change and every authority is given.
  static Result<std::shared_ptr<ManagedTunRecoveryStore>> Open(
      const fs::Folder& data_root, ManagedTunRecoveryAuthorities authorities);

  // Once per store: retires every earlier run, closes its admissions, contains and certifies
  // `epoch`. A failure after the first checks poisons the store for the process's life.
  Status Initialize(const Context& ctx, const std::string& epoch);
  Status RecordAdmission(const Context& ctx, const ManagedTunAdmission& admission);
  Status RecordClosure(const Context& ctx, const ManagedTunClosure& closure);
  // Only for an earlier epoch; every refusal is "managed_tun_recovery_unconfirmed".
  Result<ManagedTunRecoveryProof> Lookup(const Context& ctx, const std::string& epoch,
                                         const std::string& key);

 private:
  ManagedTunRecoveryStore(ProxyRecordFolder folder, ManagedTunRecoveryAuthorities authorities)
      : folder_(std::move(folder)), authorities_(std::move(authorities)) {}

  Status InitializeLocked(const Context& ctx, const std::string& epoch);
  // The record text of `name`, "proxy_record_not_found" when there is none.
  Result<std::string> ReadLocked(const Context& ctx, std::string_view name) const;
  // Write-once: an equal stored record is success, a different one a conflict.
  template <typename Record>
  Status ImmutableLocked(const Context& ctx, std::string_view name, const Record& record) const;
  bool CertificateLocked(const Context& ctx, const std::string& epoch) const;
  bool Usable() const { return !epoch_.empty() && !poisoned_; }

  std::mutex mu_;
  const ProxyRecordFolder folder_;
  const ManagedTunRecoveryAuthorities authorities_;
  std::string epoch_;
  bool poisoned_ = false;
};

}  // namespace vantora::host
