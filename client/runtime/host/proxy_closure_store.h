// Closure receipts of tracked proxy operations: one write-once file per (host epoch, request
// key) in the data folder's `proxy-closures`, the durable proof that the operation was closed
// and its clean-up verified. Written by the connect registry when it closes an operation and by
// the recovery store for the operations of earlier host runs; read by the receipt methods and by
// recovery lookups.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "client/runtime/host/proxy_record_folder.h"
#include "client/runtime/host/proxy_records.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

inline constexpr std::string_view kProxyClosuresFolder = "proxy-closures";
inline constexpr std::string_view kClosureStoreUntrusted = "closure_store_untrusted";
inline constexpr std::string_view kClosureReceiptNotFound = "closure_receipt_not_found";
inline constexpr std::string_view kClosureReceiptInvalid = "closure_receipt_invalid";
inline constexpr std::string_view kClosureReceiptConflict = "closure_receipt_conflict";
inline constexpr std::string_view kClosureStoreCapacity = "closure_store_capacity";
// A new receipt needs fewer entries than this in the folder.
inline constexpr size_t kClosureStoreMaxEntries = 512;

class ProxyClosureStore {
 public:
  // The store over `proxy-closures` of the open data folder: kClosureStoreUntrusted unless it is
  // a real folder that only the system may change. The folder is never created here.
  static Result<std::shared_ptr<ProxyClosureStore>> Open(const fs::Folder& data_root);

  // Write-once: success also when the same receipt is stored already; other content under its
  // name is kClosureReceiptConflict.
  Status Record(const Context& ctx, const ProxyClosureReceipt& receipt);
  // The stored receipt; on every error nothing.
  Result<ProxyClosureReceipt> Lookup(const Context& ctx, std::string_view epoch,
                                     std::string_view key);
  // Removes the receipts of every host run not in `kept`: runs whose records have passed the
  // recovery horizon (the recovery store decides which). Nothing else is ever removed.
  Status ForgetEpochsExcept(const std::set<std::string>& kept);

 private:
  explicit ProxyClosureStore(ProxyRecordFolder folder) : folder_(std::move(folder)) {}
  Result<ProxyClosureReceipt> LookupLocked(const Context& ctx, std::string_view epoch,
                                           std::string_view key);

  std::mutex mu_;
  const ProxyRecordFolder folder_;
};

}  // namespace vantora::host
