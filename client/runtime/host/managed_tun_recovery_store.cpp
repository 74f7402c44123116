/*
 * Keeps write-once records of managed tunnel operations in a folder and uses them to settle what
 * earlier host runs left behind. Open comes first, then one successful Initialize, which checks
 * the folder, has earlier runs retired and certifies the new epoch. After that RecordAdmission and
 * RecordClosure write for the current epoch, while Lookup answers for an earlier one. These calls
 * hold mu_ throughout, and the helpers ending in Locked rely on that. Injected authorities confirm
 * the state of processes and network before a record or proof depends on it.
 */
#include "client/runtime/host/managed_tun_recovery_store.h"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "client/runtime/host/protocol.h"
#include "client/runtime/host/proxy_records.h"
#include "client/runtime/host/proxy_recovery_store.h"

namespace vantora::host {
namespace {

constexpr std::string_view kManagedTempPrefix = ".proxy-";
constexpr std::string_view kManagedEpochSuffix = ".epoch";
constexpr std::string_view kManagedAdmissionSuffix = ".admission";
constexpr std::string_view kManagedClosureSuffix = ".closure";
constexpr std::string_view kManagedOutcomeClosed = "closed";
constexpr std::string_view kManagedOutcomeNotAccepted = "not_accepted";
// These two codes stay inside the store: the callers of ImmutableLocked replace them with the code
// of their own step.
constexpr std::string_view kManagedRecordConflict = "managed_tun_record_conflict";
constexpr std::string_view kManagedRecordUnconfirmed = "managed_tun_record_unconfirmed";
constexpr size_t kManagedMaxEntries = 4096;

std::string ManagedEpochName(std::string_view epoch) { return std::string(epoch) + ".epoch"; }
// For epoch E, key K and the admission suffix this gives "E-K.admission". The closure of the same
// operation differs only in its suffix, so either name can be built from the other record.
std::string ManagedKeyedName(std::string_view epoch, std::string_view key, std::string_view suffix) {
  return std::string(epoch) + "-" + std::string(key) + std::string(suffix);
}

// The unnamed pointer only selects the overload for the record type, so that ImmutableLocked can
// decode any of the three. It is passed as null and not read.
Result<ManagedTunEpoch> Decode(std::string_view text, const ManagedTunEpoch*) {
  return DecodeManagedTunEpoch(text);
}
Result<ManagedTunAdmission> Decode(std::string_view text, const ManagedTunAdmission*) {
  return DecodeManagedTunAdmission(text);
}
Result<ManagedTunClosure> Decode(std::string_view text, const ManagedTunClosure*) {
  return DecodeManagedTunClosure(text);
}

// An authority's answer counts only when it succeeded and the context is still live after it.
Status AskAuthority(const Context& ctx, const std::function<Status()>& call) {
  if (!tunAuthority(call) || ctx.Done()) return Error(kManagedTunRecoveryUnconfirmed);
  return OkStatus();
}

}  // namespace

Result<std::shared_ptr<ManagedTunRecoveryStore>> ManagedTunRecoveryStore::Open(
    const fs::Folder& data_root, ManagedTunRecoveryAuthorities authorities) {
  // All five callbacks must be set before a store exists, so a missing one shows up here and not
  // halfway through a recovery.
  if (!authorities.ContainEpoch || !authorities.RetireEpoch || !authorities.RecoverNetwork ||
      !authorities.AuditNetwork || !authorities.AuditOperation) {
    return Error(kManagedTunStoreUntrusted);
  }
  Result<ProxyRecordFolder> folder = ProxyRecordFolder::Open(data_root, kManagedTunRecoveryFolder);
  if (!folder) return Error(kManagedTunStoreUntrusted);
  return std::shared_ptr<ManagedTunRecoveryStore>(
      new ManagedTunRecoveryStore(std::move(*folder), std::move(authorities)));
}

Result<std::string> ManagedTunRecoveryStore::ReadLocked(const Context& ctx,
                                                        std::string_view name) const {
  // The context and the folder's trust are tested again on every read, since either may change
  // between two steps of one operation.
  if (ctx.Done() || !folder_.Trusted()) return Error(kManagedRecordUnconfirmed);
  RecordText text = folder_.Read(name, kProxyRecordMaxBytes);
  if (text.outcome == RecordRead::kOk) return std::move(text.data);
  // Absence has its own code because callers act on it: ImmutableLocked may then write, and Lookup
  // may answer "not_accepted". Other read failures must not pass for a missing record.
  if (text.outcome == RecordRead::kMissing) return Error(kProxyRecordNotFound);
  return Error(kManagedRecordUnconfirmed);
}

// Makes sure the named record exists with exactly this content. An equal stored record counts as
// success without a write, so repeating a call does no harm; a different or undecodable one is a
// conflict and is left as it was. Only a missing record is published.
template <typename Record>
Status ManagedTunRecoveryStore::ImmutableLocked(const Context& ctx, std::string_view name,
                                                const Record& record) const {
  Result<std::string> text = ReadLocked(ctx, name);
  if (text) {
    Result<Record> stored = Decode(*text, static_cast<const Record*>(nullptr));
    if (stored && *stored == record) return OkStatus();
    return Error(kManagedRecordConflict);
  }
  if (text.error().Text() != kProxyRecordNotFound) return Error(kManagedRecordUnconfirmed);
  Result<std::string> bytes = EncodeRecord(record);
  if (!bytes || ctx.Done() || !folder_.Trusted()) return Error(kManagedRecordUnconfirmed);
  Result<std::vector<std::string>> names = folder_.List();
  // The limit is tested before the write: with 4095 names one more record may be added, with 4096
  // none.
  if (!names || names->size() >= kManagedMaxEntries) return Error(kManagedRecordUnconfirmed);
  if (Status s = folder_.Publish(ctx, kManagedTempPrefix, name, *bytes); !s) {
    return Error(kManagedRecordUnconfirmed);
  }
  // Success rests on what the folder now returns, not on Publish alone: the record is read back,
  // decoded and compared.
  Result<std::string> back = ReadLocked(ctx, name);
  Result<Record> decoded =
      back ? Decode(*back, static_cast<const Record*>(nullptr)) : Result<Record>(back.error());
  if (!decoded || !(*decoded == record)) return Error(kManagedRecordUnconfirmed);
  return OkStatus();
}

bool ManagedTunRecoveryStore::CertificateLocked(const Context& ctx,
                                                const std::string& epoch) const {
  // The epoch becomes part of a file name, so its form is checked before the name is built.
  if (!validConnectOperationID(epoch)) return false;
  Result<std::string> text = ReadLocked(ctx, ManagedEpochName(epoch));
  if (!text) return false;
  Result<ManagedTunEpoch> certificate = DecodeManagedTunEpoch(*text);
  // Comparing with a default record that differs only in hostEpoch also pins schema, scope,
  // containment and recovery policy. A certificate with another policy text therefore doesn't
  // count.
  return certificate && *certificate == ManagedTunEpoch{.hostEpoch = epoch};
}

Status ManagedTunRecoveryStore::Initialize(const Context& ctx, const std::string& epoch) {
  std::lock_guard lock(mu_);
  if (!epoch_.empty() || poisoned_ || ctx.Done() || !validConnectOperationID(epoch) ||
      !folder_.Trusted()) {
    return Error(kManagedTunInitializationUnconfirmedCode);
  }
  // Set before the work starts, so an early return leaves it set and a later Initialize on this
  // store is refused. Refusals above this line change nothing, and epoch_ is filled in only after
  // every step has succeeded.
  poisoned_ = true;
  if (Status s = InitializeLocked(ctx, epoch); !s) return s;
  epoch_ = epoch;
  poisoned_ = false;
  return OkStatus();
}

Status ManagedTunRecoveryStore::InitializeLocked(const Context& ctx, const std::string& epoch) {
  Result<std::vector<std::string>> names = folder_.List();
  if (!names || names->size() >= kManagedMaxEntries) return Error(kManagedTunCapacity);

  const Error invalid(kManagedTunRecordInvalid);
  // The first pass only reads and collects. Nothing is written and no authority is asked until the
  // whole folder has proved consistent.
  std::set<std::string> earlier;
  std::map<std::pair<std::string, std::string>, ManagedTunAdmission> admissions;
  std::map<std::pair<std::string, std::string>, ManagedTunClosure> closures;
  std::set<std::pair<std::string, std::string>> operations;  // (epoch, operation id)
  for (const std::string& name : *names) {
    if (name.starts_with(kManagedTempPrefix)) {
      // A leftover temporary file is tolerated if its name and the file itself pass the checks; it
      // holds no record to collect.
      if (!record_fields::LeftoverTempName(name, kManagedTempPrefix) ||
          !folder_.TrustedFile(name, kProxyRecordMaxBytes)) {
        return invalid;
      }
    } else if (name.ends_with(kManagedEpochSuffix)) {
      const std::string stem = name.substr(0, name.size() - kManagedEpochSuffix.size());
      // The new epoch must not have a certificate yet, so an identifier can't be used again for a
      // second run.
      if (stem == epoch || !CertificateLocked(ctx, stem)) return invalid;
      earlier.insert(stem);
    } else if (name.ends_with(kManagedAdmissionSuffix)) {
      Result<std::string> text = ReadLocked(ctx, name);
      if (!text) return invalid;
      Result<ManagedTunAdmission> a = DecodeManagedTunAdmission(*text);
      // The name is rebuilt from the content and compared, so a record stored under another
      // operation's name is refused. The insert fails when two admissions of one epoch share an
      // operation id.
      if (!a || !valid(*a) || name != ManagedKeyedName(a->hostEpoch, a->requestKey, kManagedAdmissionSuffix) ||
          !operations.insert({a->hostEpoch, a->operationId}).second) {
        return invalid;
      }
      admissions[{a->hostEpoch, a->requestKey}] = std::move(*a);
    } else if (name.ends_with(kManagedClosureSuffix)) {
      Result<std::string> text = ReadLocked(ctx, name);
      if (!text) return invalid;
      Result<ManagedTunClosure> c = DecodeManagedTunClosure(*text);
      if (!c || !valid(*c) || name != ManagedKeyedName(c->hostEpoch, c->requestKey, kManagedClosureSuffix)) {
        return invalid;
      }
      closures[{c->hostEpoch, c->requestKey}] = std::move(*c);
    } else {
      return invalid;
    }
  }
  for (const auto& [key, admission] : admissions) {
    // An admission needs the certificate of its epoch. It may lack a closure, as when a run ended
    // in mid-operation, but a closure that exists must name the same operation.
    if (!earlier.contains(admission.hostEpoch)) return invalid;
    auto closure = closures.find(key);
    if (closure != closures.end() && closure->second.operationId != admission.operationId) {
      return invalid;
    }
  }
  for (const auto& [key, closure] : closures) {
    // A closure without its admission is refused, because nothing shows what it closed.
    if (!admissions.contains(key)) return invalid;
  }

  // Processes of earlier epochs are retired before the network is recovered, and the audit is
  // asked only once recovery has succeeded. The closures below state networkRetired, so they must
  // come after all of this.
  for (const std::string& e : earlier) {
    if (!AskAuthority(ctx, [&] { return authorities_.RetireEpoch(ctx, e); })) {
      return Error(kManagedTunProcessRetirementUnconfirmed);
    }
  }
  if (!AskAuthority(ctx, [&] { return authorities_.RecoverNetwork(ctx); }) ||
      !AskAuthority(ctx, [&] { return authorities_.AuditNetwork(ctx); })) {
    return Error(kManagedTunNetworkRetirementUnconfirmed);
  }
  for (const auto& [key, admission] : admissions) {
    ManagedTunClosure closure;
    closure.hostEpoch = admission.hostEpoch;
    closure.requestKey = admission.requestKey;
    closure.operationId = admission.operationId;
    // Admissions that were already closed pass as equal records; the others get their closure now.
    // If this stops partway, the closures already written are accepted by the next run.
    if (!ImmutableLocked(ctx, ManagedKeyedName(key.first, key.second, kManagedClosureSuffix), closure)) {
      return Error(kManagedTunClosureUnconfirmed);
    }
  }
  if (!AskAuthority(ctx, [&] { return authorities_.ContainEpoch(epoch); })) {
    return Error(kManagedTunContainmentUnconfirmed);
  }
  // The certificate is written last, after containment is confirmed, so a certified epoch is one
  // whose containment succeeded. A later run takes its list of epochs to retire from these
  // certificates.
  if (!ImmutableLocked(ctx, ManagedEpochName(epoch), ManagedTunEpoch{.hostEpoch = epoch}) ||
      !CertificateLocked(ctx, epoch)) {
    return Error(kManagedTunInitializationUnconfirmedCode);
  }
  return OkStatus();
}

Status ManagedTunRecoveryStore::RecordAdmission(const Context& ctx,
                                                const ManagedTunAdmission& admission) {
  std::lock_guard lock(mu_);
  const Error refused(kManagedTunAdmissionUnconfirmed);
  if (!valid(admission) || !Usable() || admission.hostEpoch != epoch_ ||
      !CertificateLocked(ctx, epoch_)) {
    return refused;
  }
  if (!AskAuthority(ctx, [&] { return authorities_.AuditNetwork(ctx); })) return refused;
  // Repeating the same admission succeeds, but the same request key with another operation id is a
  // conflict and is refused.
  if (!ImmutableLocked(ctx, ManagedKeyedName(epoch_, admission.requestKey, kManagedAdmissionSuffix),
                       admission)) {
    return refused;
  }
  return OkStatus();
}

Status ManagedTunRecoveryStore::RecordClosure(const Context& ctx,
                                              const ManagedTunClosure& closure) {
  std::lock_guard lock(mu_);
  const Error refused(kManagedTunClosureUnconfirmed);
  if (!valid(closure) || !Usable() || closure.hostEpoch != epoch_ ||
      !CertificateLocked(ctx, epoch_)) {
    return refused;
  }
  // A closure is accepted only against the stored admission of the same key, and the operation ids
  // must agree. The caller's word that the operation was admitted isn't enough.
  Result<std::string> text =
      ReadLocked(ctx, ManagedKeyedName(epoch_, closure.requestKey, kManagedAdmissionSuffix));
  Result<ManagedTunAdmission> admission =
      text ? DecodeManagedTunAdmission(*text) : Result<ManagedTunAdmission>(text.error());
  if (!admission || !valid(*admission) || admission->hostEpoch != closure.hostEpoch ||
      admission->requestKey != closure.requestKey ||
      admission->operationId != closure.operationId) {
    return refused;
  }
  // Both audits come before the write because the record can't be changed afterwards.
  if (!AskAuthority(ctx, [&] { return authorities_.AuditOperation(ctx, closure.operationId); }) ||
      !AskAuthority(ctx, [&] { return authorities_.AuditNetwork(ctx); })) {
    return refused;
  }
  if (!ImmutableLocked(ctx, ManagedKeyedName(epoch_, closure.requestKey, kManagedClosureSuffix), closure)) {
    return refused;
  }
  return OkStatus();
}

Result<ManagedTunRecoveryProof> ManagedTunRecoveryStore::Lookup(const Context& ctx,
                                                                const std::string& epoch,
                                                                const std::string& key) {
  std::lock_guard lock(mu_);
  const Error refused(kManagedTunRecoveryUnconfirmed);
  // The current epoch is refused, since its operations may still be running; an earlier one must
  // have a valid certificate.
  if (!Usable() || epoch == epoch_ || !validConnectOperationID(epoch) ||
      !validConnectOperationID(key) || ctx.Done() || !CertificateLocked(ctx, epoch)) {
    return refused;
  }
  // The proof's processRetired and networkRetired are true by default, and these two answers are
  // what back them.
  if (!AskAuthority(ctx, [&] { return authorities_.RetireEpoch(ctx, epoch); }) ||
      !AskAuthority(ctx, [&] { return authorities_.AuditNetwork(ctx); })) {
    return refused;
  }
  ManagedTunRecoveryProof proof;
  proof.hostEpoch = epoch;
  proof.requestKey = key;
  Result<std::string> admitted = ReadLocked(ctx, ManagedKeyedName(epoch, key, kManagedAdmissionSuffix));
  Result<std::string> closed = ReadLocked(ctx, ManagedKeyedName(epoch, key, kManagedClosureSuffix));
  if (!admitted) {
    // "not_accepted" needs both records to be plainly missing. An unreadable admission, or a
    // closure without one, is refused, because it doesn't show that the operation never started.
    if (admitted.error().Text() != kProxyRecordNotFound || closed ||
        closed.error().Text() != kProxyRecordNotFound) {
      return refused;
    }
    proof.outcome = std::string(kManagedOutcomeNotAccepted);
  } else {
    Result<ManagedTunAdmission> a = DecodeManagedTunAdmission(*admitted);
    Result<ManagedTunClosure> c =
        closed ? DecodeManagedTunClosure(*closed) : Result<ManagedTunClosure>(closed.error());
    // An admission without a closure ends here too, as c then holds the read error. Only a
    // matching pair yields "closed" and its operation id.
    if (!a || !valid(*a) || a->hostEpoch != epoch || a->requestKey != key || !c || !valid(*c) ||
        c->hostEpoch != epoch || c->requestKey != key || c->operationId != a->operationId) {
      return refused;
    }
    proof.outcome = std::string(kManagedOutcomeClosed);
    proof.operationId = a->operationId;
  }
  // The context is tested once more, so a proof isn't handed out after cancellation.
  if (!valid(proof) || ctx.Done()) return refused;
  return proof;
}

}  // namespace vantora::host
