/*
 * Stores each closure receipt as a file named after its host epoch and request key, and reads it
 * back with checks. Public calls on an open store take the mutex; Lookup and Record then share
 * LookupLocked, which turns each read outcome into a fixed error code. Record writes only after a
 * lookup says the receipt is missing, and reports success only after reading the same receipt
 * back.
 */
#include "client/runtime/host/proxy_closure_store.h"

#include "client/runtime/host/protocol.h"

namespace vantora::host {
namespace {

// A name starting with a dot fails the epoch check in ForgetEpochsExcept, so it is never removed
// there.
constexpr std::string_view kClosureTempPrefix = ".closure-";

}  // namespace

Result<std::shared_ptr<ProxyClosureStore>> ProxyClosureStore::Open(const fs::Folder& data_root) {
  Result<ProxyRecordFolder> folder = ProxyRecordFolder::Open(data_root, kProxyClosuresFolder);
  if (!folder) return Error(kClosureStoreUntrusted);
  return std::shared_ptr<ProxyClosureStore>(new ProxyClosureStore(std::move(*folder)));
}

Result<ProxyClosureReceipt> ProxyClosureStore::Lookup(const Context& ctx, std::string_view epoch,
                                                      std::string_view key) {
  std::lock_guard lock(mu_);
  return LookupLocked(ctx, epoch, key);
}

// The caller must hold mu_. Record calls this and not Lookup, which would lock the same
// non-recursive mutex twice.
Result<ProxyClosureReceipt> ProxyClosureStore::LookupLocked(const Context& ctx,
                                                            std::string_view epoch,
                                                            std::string_view key) {
  if (ctx.Done()) return Error(kClosureLookupUnconfirmed);
  // Checked before the file name is built, so only hexadecimal identifiers become part of it.
  if (!validConnectOperationID(epoch) || !validConnectOperationID(key) || !folder_.Trusted()) {
    return Error(kClosureStoreUntrusted);
  }
  RecordText text = folder_.Read(ReceiptFileName(epoch, key), kProxyRecordMaxBytes);
  switch (text.outcome) {
    case RecordRead::kOk:
      break;
    case RecordRead::kMissing:
      return Error(kClosureReceiptNotFound);
    case RecordRead::kUntrusted:
      return Error(kClosureStoreUntrusted);
    case RecordRead::kTooLarge:
      return Error(kClosureReceiptInvalid);
    case RecordRead::kFailed:
      return Error(kClosureLookupUnconfirmed);
  }
  Result<ProxyClosureReceipt> receipt = DecodeClosureReceipt(text.data);
  // The content must name the same epoch and key as the file, so a receipt copied under another
  // name is refused.
  if (!receipt || !valid(*receipt) || receipt->hostEpoch != epoch || receipt->requestKey != key) {
    return Error(kClosureReceiptInvalid);
  }
  if (ctx.Done()) return Error(kClosureLookupUnconfirmed);
  return receipt;
}

Status ProxyClosureStore::Record(const Context& ctx, const ProxyClosureReceipt& receipt) {
  std::lock_guard lock(mu_);
  if (ctx.Done() || !valid(receipt)) return Error(kOperationReceiptUnconfirmed);
  Result<ProxyClosureReceipt> stored = LookupLocked(ctx, receipt.hostEpoch, receipt.requestKey);
  if (stored) {
    if (*stored == receipt) return OkStatus();
    return Error(kClosureReceiptConflict);
  }
  // Only a missing receipt may be written; after any other error a file may already exist.
  if (stored.error().Text() != kClosureReceiptNotFound) return stored.error();
  Result<std::vector<std::string>> names = folder_.List();
  // Checked after the lookup, so a receipt already stored still succeeds in a full folder. With
  // 511 entries a new one is accepted, with 512 refused.
  if (!names || names->size() >= kClosureStoreMaxEntries) return Error(kClosureStoreCapacity);
  Result<std::string> bytes = EncodeRecord(receipt);
  if (!bytes) return Error(kOperationReceiptUnconfirmed);
  if (Status published = folder_.Publish(
          ctx, kClosureTempPrefix, ReceiptFileName(receipt.hostEpoch, receipt.requestKey), *bytes);
      !published) {
    return Error(kOperationReceiptUnconfirmed);
  }
  Result<ProxyClosureReceipt> back = LookupLocked(ctx, receipt.hostEpoch, receipt.requestKey);
  if (!back || *back != receipt) return Error(kOperationReceiptUnconfirmed);
  return OkStatus();
}

Status ProxyClosureStore::ForgetEpochsExcept(const std::set<std::string>& kept) {
  std::lock_guard lock(mu_);
  if (!folder_.Trusted()) return Error(kClosureStoreUntrusted);
  Result<std::vector<std::string>> names = folder_.List();
  if (!names) return names.error();
  // These 8 characters, two identifiers of 32 and the dash make the 73 tested below.
  constexpr std::string_view kSuffix = ".receipt";
  for (const std::string& name : *names) {
    // Only "<epoch>-<key>.receipt" names; anything else in the folder stays.
    if (name.size() != 73 || !name.ends_with(kSuffix) || name[32] != '-') continue;
    const std::string epoch = name.substr(0, 32);
    if (!validConnectOperationID(epoch) || kept.contains(epoch)) continue;
    // Stops at the first failure; earlier removals stand, and a later call carries on with what is
    // left.
    if (Status s = folder_.Remove(name); !s) return s;
  }
  return OkStatus();
}

}  // namespace vantora::host
