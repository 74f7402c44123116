// The proxy recovery store: in the data folder's `proxy-recovery`, for every host run in tracked
// proxy mode a certificate that its proxy processes are contained in the run's named job, and
// for every admitted operation an admission written before its work starts. At the next host
// start it closes the books of the earlier runs (their jobs proved empty, a closure receipt for
// each admission), then contains the new run and certifies it; afterwards it answers, for an
// earlier run and request key, whether that request was admitted and closed or never accepted.
//
// The folder holds the records of the newest kRecoveryHorizonEpochs earlier runs. A client keeps
// one resume handle and asks about the run it last saw, so records of older runs, whose
// operations were all closed and receipted, are dropped at start (admissions first, then the
// certificate, then the receipts, so no lookup ever answers "not_accepted" for an operation that
// was admitted); a lookup about a dropped run answers "proxy_recovery_unconfirmed".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/host/proxy_closure_store.h"
#include "client/runtime/host/proxy_record_folder.h"
#include "client/runtime/host/proxy_records.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

inline constexpr std::string_view kProxyRecoveryFolder = "proxy-recovery";
inline constexpr std::string_view kProxyRecoveryStoreUntrusted = "proxy_recovery_store_untrusted";
inline constexpr std::string_view kProxyRecoveryUnconfirmed = "proxy_recovery_unconfirmed";
inline constexpr std::string_view kProxyRecordNotFound = "proxy_record_not_found";
inline constexpr std::string_view kProxyRecoveryCapacity = "proxy_recovery_capacity";
inline constexpr std::string_view kProxyEpochInvalidCode = "proxy_epoch_invalid";
inline constexpr std::string_view kProxyRetirementUnconfirmedCode = "proxy_retirement_unconfirmed";
inline constexpr std::string_view kProxyRecoveryReceiptUnconfirmed =
    "proxy_recovery_receipt_unconfirmed";
inline constexpr std::string_view kProxyContainmentUnconfirmedCode =
    "proxy_containment_unconfirmed";
inline constexpr std::string_view kProxyAdmissionUnconfirmed = "proxy_admission_unconfirmed";
inline constexpr std::string_view kProxyAdmissionConflict = "proxy_admission_conflict";
// A write or Initialize needs fewer entries than this in the folder.
inline constexpr size_t kProxyRecoveryMaxEntries = 4096;
// Earlier runs whose records are kept.
inline constexpr size_t kRecoveryHorizonEpochs = 16;

// Places this process, and every process it starts later, into the epoch's job.
using EpochContainFn = std::function<Status(std::string_view epoch)>;
// Returns once no process of the epoch's job is alive; fails when the context ends first.
using EpochRetiredFn = std::function<Status(const Context&, std::string_view epoch)>;

class ProxyRecoveryStore {
 public:
  // The store over `proxy-recovery` of the open data folder: kProxyRecoveryStoreUntrusted unless
  // it is a real folder only the system may change and every function is given.
  static Result<std::shared_ptr<ProxyRecoveryStore>> Open(
      const fs::Folder& data_root, EpochContainFn contain, EpochRetiredFn retired,
      std::shared_ptr<ProxyClosureStore> closures);

  // Once per store.
  Status Initialize(const Context& ctx, const std::string& epoch);
  // Write-once and idempotent; only for the initialised epoch.
  Status RecordAdmission(const Context& ctx, const ProxyAdmission& admission);
  // Only for an earlier epoch.
  Result<ProxyRecoveryProof> Lookup(const Context& ctx, std::string_view epoch,
                                    std::string_view key);

 private:
  ProxyRecoveryStore(ProxyRecordFolder folder, EpochContainFn contain, EpochRetiredFn retired,
                     std::shared_ptr<ProxyClosureStore> closures)
      : folder_(std::move(folder)),
        contain_(std::move(contain)),
        retired_(std::move(retired)),
        closures_(std::move(closures)) {}

  // The record text of `name`: its bytes, or the read's code.
  Result<std::string> ReadLocked(const Context& ctx, std::string_view name) const;
  Status WriteLocked(const Context& ctx, std::string_view name, std::string_view bytes) const;
  Status CertificateLocked(const Context& ctx, std::string_view epoch) const;
  Status PruneLocked(std::vector<std::string> earlier, const std::vector<std::string>& names,
                     const std::string& epoch);

  std::mutex mu_;
  const ProxyRecordFolder folder_;
  const EpochContainFn contain_;
  const EpochRetiredFn retired_;
  const std::shared_ptr<ProxyClosureStore> closures_;
  std::string epoch_;
};

}  // namespace vantora::host
