/*
 * Builds a callable that compares the stored adapter intent with a captured copy around the
 * session's own checks, and returns the first error.
 */
#include "client/runtime/networkhost/session/live_check.h"

#include <utility>

#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::session {
namespace {

// An intent bound to the adapter's interface row (identifier and index known).
constexpr int64_t kBoundAdapterIntentSchema = 2;

// A failed read keeps its own error; an absent intent counts as stale, just like a changed one.
Status CheckIntentUnchanged(const recovery::RecoveryJournal& journal,
                            const recovery::AdapterIntent& expected) {
  Result<std::optional<recovery::AdapterIntent>> intent =
      recovery::loadAdapterIntent(journal.Path());
  if (!intent) return intent.error();
  if (!intent->has_value() || **intent != expected) return journal::ErrRecoveryStale;
  return OkStatus();
}

}  // namespace

LiveRecoveryCheck liveRecoveryCheck(const recovery::RecoveryJournal* journal,
                                    recovery::AdapterIntent expected,
                                    std::shared_ptr<activeRecoveryChecks> leased) {
  // The closure shares ownership of the leased session and owns the intent, but holds the journal
  // only as a bare pointer.
  return [journal, expected = std::move(expected),
          leased = std::move(leased)](const Context& ctx) -> Status {
    if (journal == nullptr || expected.schema != kBoundAdapterIntentSchema || leased == nullptr) {
      return journal::ErrRecoveryInvalid;
    }
    // The second pass ends after the intent comparison, giving the order intent, journal, routes,
    // journal, intent.
    for (int pass = 0; pass < 2; ++pass) {
      if (Status s = ctx.Check(); !s) return s;
      if (Status s = CheckIntentUnchanged(*journal, expected); !s) return s;
      if (pass > 0) break;
      if (Status s = leased->checkActiveJournal(ctx); !s) return s;
      if (Status s = leased->checkActiveRoutes(ctx); !s) return s;
      if (Status s = leased->checkActiveJournal(ctx); !s) return s;
    }
    return ctx.Check();
  };
}

}  // namespace vantora::networkhost::session
