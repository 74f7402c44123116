/*
 * Repeats a failed subscription import while time and retries remain, switching between the two
 * service domains. The loop in Import asks vuruImportRetryable about each failure and carries just
 * the current link from one attempt to the next.
 */
#include "client/runtime/vuru/import/importer.h"

#include <string>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/profile/subscription/link_policy.h"

namespace vantora::vuru {

namespace sub = profile::subscription;

bool vuruImportRetryable(const Error& err) {
  const std::optional<sub::SubscriptionError> failure = sub::SubscriptionError::From(err);
  if (!failure) return false;
  const std::string& code = failure->Code;
  // For http_error the status decides: 503 is retried, 499 is not.
  return code == "timeout" || code == "read_error" || code == "unavailable" ||
         code == "network_error" || code == "service_unavailable" ||
         (code == "http_error" && failure->StatusCode >= 500);
}

Result<Subscription> vuruRetryingImporter::Import(const Context& ctx, std::string_view link) {
  if (!next) return Error::WithText("vuru_importer_missing", "no subscription importer");
  const ScopedContext budget_ctx = WithTimeout(ctx, budget);
  std::string current(link);
  for (size_t attempt = 0;; ++attempt) {
    Result<Subscription> result = [&] {
      // Derived from the budget, so the nearer limit wins. With the defaults, two attempts of 12 s
      // and pauses of 1 s and 2 s use 27 s, which leaves the third attempt 3 s.
      const ScopedContext attempt_ctx = WithTimeout(budget_ctx.ctx, attemptTimeout);
      return next->Import(attempt_ctx.ctx, current);
    }();
    if (result) return result;
    if (attempt >= delays.size() || budget_ctx.ctx.Done() || !vuruImportRetryable(result.error())) {
      return result;
    }
    // A failing link tries the service's other domain next, and back again after that.
    const std::string lower = strings::AsciiLower(current);
    if (lower.find(sub::PrimaryServiceDomain()) != std::string::npos ||
        lower.find(sub::SecondaryServiceDomain()) != std::string::npos) {
      const bool on_secondary = lower.find(sub::SecondaryServiceDomain()) != std::string::npos;
      current = sub::swapVantoraSubscriptionDomain(
          current, on_secondary ? sub::PrimaryServiceDomain() : sub::SecondaryServiceDomain());
    }
    if (Status waited = SleepFor(budget_ctx.ctx, delays[attempt]); !waited) {
      // A pause cut short reports the attempt's failure, not the wait's.
      return result.error();
    }
  }
}

}  // namespace vantora::vuru
