// Subscription import for a connect: the importer contract the connect preparation calls, and
// the retrying importer that gives one import an overall budget, limits each attempt, and on a
// failure worth repeating tries again on the service's other domain after a pause.
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/subscription/manager.h"
#include "client/runtime/profile/subscription/subscription.h"

namespace vantora::vuru {

using profile::subscription::Subscription;

class vuruSubscriptionImporter {
 public:
  virtual ~vuruSubscriptionImporter() = default;
  virtual Result<Subscription> Import(const Context& ctx, std::string_view link) = 0;
};

// The subscription manager as an importer (what the session's assembly puts behind the retries).
class vuruManagerImporter : public vuruSubscriptionImporter {
 public:
  explicit vuruManagerImporter(std::shared_ptr<profile::subscription::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<Subscription> Import(const Context& ctx, std::string_view link) override {
    return manager_->Import(ctx, link);
  }

 private:
  std::shared_ptr<profile::subscription::Manager> manager_;
};

// The pauses after the first and the second failed attempt; their count bounds the retries.
inline const std::vector<Duration> vuruImportRetryDelays = {std::chrono::seconds(1),
                                                            std::chrono::seconds(2)};
inline constexpr Duration kVuruImportBudget = std::chrono::seconds(30);
inline constexpr Duration kVuruImportAttemptTimeout = std::chrono::seconds(12);

// True when the failure may pass on another attempt: the subscription client's transport,
// timeout, read and availability failures, and HTTP answers of 500 or more. Status answers
// (expired, revoked, device limit), other HTTP answers, invalid answers and failures that are
// not the subscription client's end the import at once.
bool vuruImportRetryable(const Error& err);

// Keeps no state between imports: each starts from the link it is given.
struct vuruRetryingImporter : vuruSubscriptionImporter {
  std::shared_ptr<vuruSubscriptionImporter> next;
  Duration budget = kVuruImportBudget;
  Duration attemptTimeout = kVuruImportAttemptTimeout;
  std::vector<Duration> delays = vuruImportRetryDelays;

  // The first success, or the last attempt's failure. Waits run on the context's clock and end
  // at once when the caller's context ends.
  Result<Subscription> Import(const Context& ctx, std::string_view link) override;
};

}  // namespace vantora::vuru
