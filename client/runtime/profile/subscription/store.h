// The subscription store: the one active subscription, DPAPI-protected, in
// "active_subscription.dpapi" of a folder the caller chooses.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/subscription/subscription.h"

namespace vantora::profile::subscription {

inline constexpr std::string_view kActiveSubscriptionFile = "active_subscription.dpapi";
inline constexpr std::string_view kStoreDirRequired = "subscription_store_dir_required";
// The largest stored file read back: a record holds at most one 4 MiB profile and its headers.
inline constexpr size_t kMaxStoredBytes = 16 << 20;

class Store {
 public:
  // An empty path fails with "subscription_store_dir_required"; a relative one is made absolute
  // against the working folder; missing folders are created (their security is inherited).
  static Result<Store> NewStore(const std::filesystem::path& dir);

  // Refuses a subscription without URL (ErrInvalidResponse); writes a temporary file in the
  // folder, flushes it and renames it over the stored file.
  Status Save(const Subscription& sub) const;
  // ErrNotStored when there is no file; a plain JSON record without the header is accepted.
  Result<Subscription> Load() const;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / kActiveSubscriptionFile; }

 private:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

inline Result<Store> NewStore(const std::filesystem::path& dir) { return Store::NewStore(dir); }

}  // namespace vantora::profile::subscription
