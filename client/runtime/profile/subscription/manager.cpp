#include "client/runtime/profile/subscription/manager.h"

#include <mutex>

#include "client/runtime/profile/subscription/errors.h"

namespace vantora::profile::subscription {
namespace {

struct Verdict {
  bool expired = false;
  bool revoked = false;
  bool Final() const { return expired || revoked; }
};

Verdict Classify(const Result<Subscription>& answer, WallTime now) {
  if (!answer) {
    return Verdict{answer.error().Is(ErrSubscriptionExpired),
                   answer.error().Is(ErrSubscriptionRevoked)};
  }
  return Verdict{answer->ToInfo(now).Status == "expired", false};
}

}  // namespace

Subscription ExpiryPlaceholder(std::string_view link, const Subscription* last, WallTime now) {
  Subscription p;
  p.URL = std::string(link);
  p.Title = "Vantora";
  p.FetchedAt = Instant::FromWall(now);
  p.UserInfo.ExpireAt = Instant::FromWall(now - std::chrono::seconds(1));
  if (last != nullptr) {
    p.Title = last->Title;
    p.UserInfo = last->UserInfo;
    p.Headers = last->Headers;
  }
  p.EvictServerConfig();
  return p;
}

Manager::Manager(std::optional<Store> store_, Client client_)
    : client(std::move(client_)), store(std::move(store_)) {}

void Manager::SetOnExpired(std::function<void()> hook) {
  std::unique_lock lock(mu);
  onExpired = std::move(hook);
}

Duration Manager::confirmInterval() const {
  std::shared_lock lock(mu);
  return confirmInterval_;
}

void Manager::SetConfirmInterval(Duration interval) {
  std::unique_lock lock(mu);
  confirmInterval_ = interval;
}

Result<Subscription> Manager::GetActive() const {
  std::shared_lock lock(mu);
  if (!store) return Error(kStoreNotConfigured);
  return store->Load();
}

Result<Subscription> Manager::Import(const Context& ctx, std::string_view link) {
  Clock& clock = ctx.clock();
  Result<Subscription> answer = client.Fetch(ctx, link);
  Verdict verdict = Classify(answer, clock.Now());
  if (!verdict.Final()) {
    if (!answer) return answer.error();
    if (store) {
      std::unique_lock lock(mu);
      if (Status saved = store->Save(*answer); !saved) return saved.error();
    }
    return answer;
  }

  Duration interval;
  bool working = false;
  {
    std::shared_lock lock(mu);
    interval = confirmInterval_;
    if (store) {
      Result<Subscription> stored = store->Load();
      working = stored && !stored->ServerOutboundTags().empty();
    }
  }

  if (working) {
    if (interval > Duration::zero()) {
      if (Status waited = SleepFor(ctx, interval); !waited) return waited.error();
    }
    Result<Subscription> second = client.Fetch(ctx, link);
    Verdict second_verdict = Classify(second, clock.Now());
    if (!second_verdict.Final()) {
      if (!second) return second.error();
      if (second->ToInfo(clock.Now()).Status == "active") {
        if (store) {
          std::unique_lock lock(mu);
          (void)store->Save(*second);  // the fresh answer is used even when it cannot be kept
        }
        return second;
      }
    }
    answer = std::move(second);
    verdict = second_verdict;
  }

  const Subscription placeholder =
      ExpiryPlaceholder(link, answer ? &*answer : nullptr, clock.Now());
  std::function<void()> hook;
  {
    std::unique_lock lock(mu);
    // The placeholder serves from memory even when it cannot be kept.
    if (store) (void)store->Save(placeholder);
    hook = onExpired;
  }
  if (hook) hook();
  return verdict.revoked ? ErrSubscriptionRevoked : ErrSubscriptionExpired;
}

}  // namespace vantora::profile::subscription
