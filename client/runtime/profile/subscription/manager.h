// The subscription manager the VPN session imports through before every connect: it fetches,
// stores every good answer, and before giving up a working configuration for an "expired" or
// "revoked" answer confirms it with a second fetch after a pause, so that a single wrong answer
// does not cut off a paying user.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/subscription/client.h"
#include "client/runtime/profile/subscription/store.h"
#include "client/runtime/profile/subscription/subscription.h"

namespace vantora::profile::subscription {

inline constexpr std::string_view kStoreNotConfigured = "subscription_store_not_configured";
inline constexpr Duration defaultConfirmInterval = std::chrono::seconds(10);

class Manager {
 public:
  // `store` may be empty: nothing is stored then.
  Manager(std::optional<Store> store, Client client);

  // Replaces the hook called (on the importing thread, outside the lock) after an expiry
  // placeholder has been stored.
  void SetOnExpired(std::function<void()> hook);

  // Fetches and stores. A confirmed expiry or revocation stores the placeholder, runs the hook
  // and returns the bare ErrSubscriptionExpired or ErrSubscriptionRevoked. The pause before the
  // confirming fetch runs on the context's clock.
  Result<Subscription> Import(const Context& ctx, std::string_view link);

  // What the store holds; "subscription_store_not_configured" without a store.
  Result<Subscription> GetActive() const;

  Duration confirmInterval() const;
  void SetConfirmInterval(Duration interval);

 private:
  Client client;
  std::optional<Store> store;
  mutable std::shared_mutex mu;
  std::function<void()> onExpired;
  Duration confirmInterval_ = defaultConfirmInterval;
};

inline Manager NewManager(std::optional<Store> store, Client client) {
  return Manager(std::move(store), std::move(client));
}

// The Subscription standing for a confirmed expiry: the link as given, title "Vantora", fetched
// now, expired a second ago; the last answer's title, user information and headers when it
// carried a subscription; no server configuration.
Subscription ExpiryPlaceholder(std::string_view link, const Subscription* last, WallTime now);

}  // namespace vantora::profile::subscription
