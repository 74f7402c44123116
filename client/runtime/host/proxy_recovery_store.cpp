/*
 * Keeps small record files about past host runs and uses them to say what became of a request made
 * to an earlier run. Open builds the store, and Initialize must succeed before RecordAdmission or
 * Lookup gives anything but a refusal; epoch_ stays empty until then. These three methods hold mu_
 * from start to end, and the helpers named Locked count on that. Folder errors become codes, and
 * callers single out kProxyRecordNotFound, because a record proved absent allows a conclusion that
 * a failed read does not.
 */
#include "client/runtime/host/proxy_recovery_store.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/guard/guarded_call.h"

namespace vantora::host {
namespace {

// Passed to Publish and matched again by Initialize. If it changed, leftovers under the old prefix
// would fit no known name and fail the next start.
constexpr std::string_view kRecoveryTempPrefix = ".proxy-";
constexpr std::string_view kAdmissionSuffix = ".admission";
constexpr std::string_view kCertificateSuffix = ".epoch";

Error Code(std::string_view code) { return Error(code); }

// ".proxy-" and a decimal number of up to 64 bits: a write that was interrupted.
bool LeftoverTempName(std::string_view name) {
  return record_fields::LeftoverTempName(name, kRecoveryTempPrefix);
}

// The epoch of "<epoch>.epoch", or nothing.
std::optional<std::string> CertificateEpoch(std::string_view name) {
  if (!name.ends_with(kCertificateSuffix)) return std::nullopt;
  // The suffix has 6 characters, so a name of 38 leaves its first 32 as the epoch.
  std::string_view stem = name.substr(0, name.size() - kCertificateSuffix.size());
  if (!validConnectOperationID(stem)) return std::nullopt;
  return std::string(stem);
}

Status callProxyContain(const EpochContainFn& contain, const std::string& epoch) {
  return GuardedCall("callProxyContain", kProxyContainmentUnconfirmedCode, contain,
                     std::string_view(epoch));
}

// Initialize and Lookup both ask through here, and both test the context again afterwards, so a
// proof that arrives after the context has ended is not used.
Status callProxyRetired(const EpochRetiredFn& retired, const Context& ctx,
                        const std::string& epoch) {
  return GuardedCall("callProxyRetired", kProxyRetirementUnconfirmedCode, retired, ctx,
                     std::string_view(epoch));
}

}  // namespace

Result<std::shared_ptr<ProxyRecoveryStore>> ProxyRecoveryStore::Open(
    const fs::Folder& data_root, EpochContainFn contain, EpochRetiredFn retired,
    std::shared_ptr<ProxyClosureStore> closures) {
  // Refusing empty functions and a null closure store here lets the later methods call them
  // without checks.
  if (!contain || !retired || !closures) return Code(kProxyRecoveryStoreUntrusted);
  Result<ProxyRecordFolder> folder = ProxyRecordFolder::Open(data_root, kProxyRecoveryFolder);
  if (!folder) return Code(kProxyRecoveryStoreUntrusted);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<ProxyRecoveryStore>(new ProxyRecoveryStore(
      std::move(*folder), std::move(contain), std::move(retired), std::move(closures)));
}

// Just one outcome, kMissing, becomes kProxyRecordNotFound. A failed or refused read must keep a
// different code, or Lookup could take it for proof that no record exists.
Result<std::string> ProxyRecoveryStore::ReadLocked(const Context& ctx,
                                                   std::string_view name) const {
  if (ctx.Done() || !folder_.Trusted()) return Code(kProxyRecoveryUnconfirmed);
  RecordText text = folder_.Read(name, kProxyRecordMaxBytes);
  switch (text.outcome) {
    case RecordRead::kOk:
      return std::move(text.data);
    case RecordRead::kMissing:
      return Code(kProxyRecordNotFound);
    case RecordRead::kUntrusted:
      return Code(kProxyRecoveryStoreUntrusted);
    case RecordRead::kTooLarge:
      return Code(kProxyRecordInvalid);
    case RecordRead::kFailed:
      break;
  }
  return Code(kProxyRecoveryUnconfirmed);
}

Status ProxyRecoveryStore::WriteLocked(const Context& ctx, std::string_view name,
                                       std::string_view bytes) const {
  if (ctx.Done() || !folder_.Trusted()) return Code(kProxyRecoveryUnconfirmed);
  Result<std::vector<std::string>> names = folder_.List();
  // The count is taken before the new file is added: with 4095 entries the write goes ahead, with
  // 4096 it is refused. Leftover temporary files count as entries too.
  if (!names || names->size() >= kProxyRecoveryMaxEntries) return Code(kProxyRecoveryCapacity);
  if (Status s = folder_.Publish(ctx, kRecoveryTempPrefix, name, bytes); !s) {
    return Code(kProxyRecoveryUnconfirmed);
  }
  return OkStatus();
}

Status ProxyRecoveryStore::CertificateLocked(const Context& ctx, std::string_view epoch) const {
  if (!validConnectOperationID(epoch)) return Code(kProxyEpochInvalidCode);
  Result<std::string> text = ReadLocked(ctx, CertificateFileName(epoch));
  // The read's own code is passed on, since Lookup treats a missing certificate differently from
  // one it cannot confirm.
  if (!text) return text.error();
  Result<ProxyEpochCertificate> certificate = DecodeEpochCertificate(*text);
  if (!certificate || !valid(*certificate, epoch) || ctx.Done()) {
    return Code(kProxyRecordInvalid);
  }
  return OkStatus();
}

// Checks the whole folder before changing anything, then proves the earlier runs ended, writes
// their receipts, prunes, contains the new run and certifies it. epoch_ is set last, so after a
// failure at any step RecordAdmission and Lookup still refuse.
Status ProxyRecoveryStore::Initialize(const Context& ctx, const std::string& epoch) {
  std::lock_guard lock(mu_);
  if (!epoch_.empty() || !validConnectOperationID(epoch) || ctx.Done() || !folder_.Trusted()) {
    return Code(kProxyRecoveryUnconfirmed);
  }
  Result<std::vector<std::string>> listed = folder_.List();
  if (!listed || listed->size() >= kProxyRecoveryMaxEntries) return Code(kProxyRecoveryCapacity);
  std::vector<std::string> names = std::move(*listed);
  std::sort(names.begin(), names.end());

  std::vector<std::string> earlier;
  std::vector<ProxyAdmission> admissions;
  for (const std::string& name : names) {
    if (name.starts_with(kRecoveryTempPrefix)) {
      // An interrupted write is tolerated and left in place, but just under a numbered name and as
      // a file the folder trusts.
      if (!LeftoverTempName(name) || !folder_.TrustedFile(name, kProxyRecordMaxBytes)) {
        return Code(kProxyRecordInvalid);
      }
      continue;
    }
    if (std::optional<std::string> e = CertificateEpoch(name)) {
      // A certificate already present for the new epoch means that epoch is not new, so the start
      // fails.
      if (*e == epoch || !CertificateLocked(ctx, *e)) return Code(kProxyRecordInvalid);
      earlier.push_back(*e);
      continue;
    }
    if (name.ends_with(kAdmissionSuffix)) {
      Result<std::string> text = ReadLocked(ctx, name);
      Result<ProxyAdmission> admission =
          text ? DecodeAdmission(*text) : Result<ProxyAdmission>(text.error());
      // Lookup finds an admission by its file name, so the name must be the one its contents
      // produce. Otherwise a record under another name could answer for the wrong request.
      if (!admission || !valid(*admission) ||
          name != AdmissionFileName(admission->hostEpoch, admission->requestKey)) {
        return Code(kProxyRecordInvalid);
      }
      admissions.push_back(std::move(*admission));
      continue;
    }
    // A name of no known kind fails the start instead of being skipped.
    return Code(kProxyRecordInvalid);
  }
  // All earlier runs must be proved ended before the first receipt is written, because a receipt
  // says that its operation is closed.
  for (const std::string& e : earlier) {
    if (!callProxyRetired(retired_, ctx, e) || ctx.Done()) {
      return Code(kProxyRetirementUnconfirmedCode);
    }
  }
  const std::set<std::string> noted(earlier.begin(), earlier.end());
  for (const ProxyAdmission& a : admissions) {
    // An admission without its run's certificate is refused. PruneLocked removes admissions before
    // the certificate, so an interrupted prune does not lead here.
    if (!noted.contains(a.hostEpoch)) return Code(kProxyRecordInvalid);
  }
  // The admissions of kept runs stay in the folder, so the same receipts are offered again at each
  // later start, and this step relies on Record accepting the repeat.
  for (const ProxyAdmission& a : admissions) {
    ProxyClosureReceipt receipt;
    receipt.hostEpoch = a.hostEpoch;
    receipt.requestKey = a.requestKey;
    receipt.operationId = a.operationId;
    if (!closures_->Record(ctx, receipt)) return Code(kProxyRecoveryReceiptUnconfirmed);
  }
  // Best effort: records past the horizon that stay behind are dropped at a later start.
  (void)PruneLocked(std::move(earlier), names, epoch);
  // Containment comes before the certificate, since the certificate is the lasting statement that
  // it succeeded.
  if (!callProxyContain(contain_, epoch) || ctx.Done()) {
    return Code(kProxyContainmentUnconfirmedCode);
  }
  ProxyEpochCertificate certificate;
  certificate.hostEpoch = epoch;
  Result<std::string> bytes = EncodeRecord(certificate);
  // Reading the certificate back makes success depend on what the folder now holds, not just on
  // the write's own result.
  if (!bytes || !WriteLocked(ctx, CertificateFileName(epoch), *bytes) ||
      !CertificateLocked(ctx, epoch)) {
    return Code(kProxyRecoveryUnconfirmed);
  }
  epoch_ = epoch;
  return OkStatus();
}

// Keeps the 16 newest earlier runs. With 18 certificates, positions 0 to 15 stay and 16 and 17 are
// dropped. The first failure ends the prune, and the receipts come last, so they are not touched
// unless all the removals before succeeded.
Status ProxyRecoveryStore::PruneLocked(std::vector<std::string> earlier,
                                       const std::vector<std::string>& names,
                                       const std::string& epoch) {
  // Newest certificate first; equal times by name, so the order never depends on the listing.
  std::vector<std::pair<std::pair<int64_t, uint32_t>, std::string>> aged;
  for (std::string& e : earlier) {
    Result<std::pair<int64_t, uint32_t>> at = folder_.ModifiedAt(CertificateFileName(e));
    // An unreadable time stops the prune before anything is removed, as the order of age would be
    // uncertain.
    if (!at) return at.error();
    aged.push_back({*at, std::move(e)});
  }
  std::sort(aged.begin(), aged.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // The new run has no certificate yet, so it is added by hand to the set whose receipts are kept.
  std::set<std::string> kept = {epoch};
  for (size_t i = 0; i < aged.size(); ++i) {
    const std::string& e = aged[i].second;
    if (i < kRecoveryHorizonEpochs) {
      kept.insert(e);
      continue;
    }
    // Admissions first, then the certificate: a lookup of a half-dropped run still finds
    // its receipts, and one of a dropped run is unconfirmed, never "not_accepted".
    for (const std::string& name : names) {
      if (name.starts_with(e + "-") && name.ends_with(kAdmissionSuffix)) {
        if (Status s = folder_.Remove(name); !s) return s;
      }
    }
    if (Status s = folder_.Remove(CertificateFileName(e)); !s) return s;
  }
  return closures_->ForgetEpochsExcept(kept);
}

// A key is bound to the first admission stored for it. If it holds operation A, recording A again
// succeeds without a write, while operation B under the same key is a conflict.
Status ProxyRecoveryStore::RecordAdmission(const Context& ctx, const ProxyAdmission& admission) {
  std::lock_guard lock(mu_);
  // The certificate is read again for each admission, so a run whose certificate can no longer be
  // confirmed admits nothing more.
  if (!valid(admission) || epoch_.empty() || admission.hostEpoch != epoch_ ||
      !CertificateLocked(ctx, epoch_)) {
    return Code(kProxyAdmissionUnconfirmed);
  }
  const std::string name = AdmissionFileName(admission.hostEpoch, admission.requestKey);
  Result<std::string> text = ReadLocked(ctx, name);
  if (text) {
    Result<ProxyAdmission> stored = DecodeAdmission(*text);
    if (stored && *stored == admission) return OkStatus();
    return Code(kProxyAdmissionConflict);
  }
  // Just a record proved missing may be written; after any other read error an earlier admission
  // might be there.
  if (text.error().Text() != kProxyRecordNotFound) return Code(kProxyAdmissionUnconfirmed);
  Result<std::string> bytes = EncodeRecord(admission);
  if (!bytes || !WriteLocked(ctx, name, *bytes)) return Code(kProxyAdmissionUnconfirmed);
  Result<std::string> back = ReadLocked(ctx, name);
  Result<ProxyAdmission> decoded =
      back ? DecodeAdmission(*back) : Result<ProxyAdmission>(back.error());
  // Success means the stored record decodes to the same admission, so the caller can rely on
  // finding it after a restart.
  if (!decoded || *decoded != admission) return Code(kProxyAdmissionUnconfirmed);
  return OkStatus();
}

// Refuses the current epoch, whose operations may still be running. For an earlier one the
// certificate decides what a missing admission means: with it the request can be "not accepted",
// without it nothing but a receipt can answer.
Result<ProxyRecoveryProof> ProxyRecoveryStore::Lookup(const Context& ctx, std::string_view epoch,
                                                      std::string_view key) {
  std::lock_guard lock(mu_);
  if (epoch_.empty() || epoch == epoch_ || !validConnectOperationID(epoch) ||
      !validConnectOperationID(key) || ctx.Done()) {
    return Code(kProxyRecoveryUnconfirmed);
  }
  ProxyRecoveryProof proof;
  proof.hostEpoch = std::string(epoch);
  proof.requestKey = std::string(key);
  // Both the outcome and the operation come from the receipt, and the finished proof is checked
  // before it is returned.
  auto closed = [&](const ProxyClosureReceipt& receipt) -> Result<ProxyRecoveryProof> {
    proof.outcome = std::string(kOutcomeClosed);
    proof.operationId = receipt.operationId;
    if (!valid(proof) || ctx.Done()) return Code(kProxyRecoveryUnconfirmed);
    return proof;
  };
  if (Status certified = CertificateLocked(ctx, epoch); !certified) {
    if (certified.error().Text() != kProxyRecordNotFound) return Code(kProxyRecoveryUnconfirmed);
    // Without a certificate a missing receipt proves nothing, so every failure here is
    // unconfirmed.
    Result<ProxyClosureReceipt> receipt = closures_->Lookup(ctx, epoch, key);
    if (!receipt) return Code(kProxyRecoveryUnconfirmed);
    return closed(*receipt);
  }
  if (!callProxyRetired(retired_, ctx, std::string(epoch)) || ctx.Done()) {
    return Code(kProxyRecoveryUnconfirmed);
  }
  Result<std::string> text = ReadLocked(ctx, AdmissionFileName(epoch, key));
  if (!text) {
    if (text.error().Text() != kProxyRecordNotFound) return Code(kProxyRecoveryUnconfirmed);
    Result<ProxyClosureReceipt> receipt = closures_->Lookup(ctx, epoch, key);
    if (receipt) return closed(*receipt);
    // "Not accepted" needs both the admission and the receipt proved missing. Any other receipt
    // error leaves the question open.
    if (receipt.error().Text() != kClosureReceiptNotFound) return Code(kProxyRecoveryUnconfirmed);
    proof.outcome = std::string(kOutcomeNotAccepted);
    if (!valid(proof) || ctx.Done()) return Code(kProxyRecoveryUnconfirmed);
    return proof;
  }
  Result<ProxyAdmission> admission = DecodeAdmission(*text);
  if (!admission || !valid(*admission) || admission->hostEpoch != epoch ||
      admission->requestKey != key) {
    return Code(kProxyRecordInvalid);
  }
  Result<ProxyClosureReceipt> receipt = closures_->Lookup(ctx, epoch, key);
  // Admission and receipt must name the same operation, or the receipt does not show that the
  // admitted one was closed.
  if (!receipt || receipt->operationId != admission->operationId) {
    return Code(kProxyRecoveryUnconfirmed);
  }
  return closed(*receipt);
}

}  // namespace vantora::host
