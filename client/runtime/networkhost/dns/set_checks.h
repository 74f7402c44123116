// The checks that DNS recovery and retirement of a set share: which targets make a set, whether
// a record belongs to the set's transaction, and the looks at the journals between and after
// the families' work. Used by recovery.cpp and inactive.cpp only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/journal_record.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/recovery.h"

namespace vantora::networkhost::dns {

// What stopped a set: the report's blocker and the error returned with it.
struct DNSSetBlock {
  std::string_view blocker;
  Error error;
};

// A report of `Report` blocked by `blocker` with `error`.
template <typename Report>
DNSRecoveryOutcome<Report> BlockedOutcome(Report report, std::string_view blocker, Error error) {
  report.State = std::string(kStateBlocked);
  report.Blocker = std::string(blocker);
  return {std::move(report), std::move(error)};
}

// Each family "ipv4" or "ipv6" once, each journal given (and each mutator, when
// `need_mutator`), no two journal paths equal ignoring case.
bool validDNSTargets(const std::vector<DNSRecoveryTarget>& targets, bool need_mutator);

// The record's id is the scope's transaction id exactly, and its "before" names the scope's
// interface (id ignoring case, index) and `family`.
bool dnsRecordInScope(const DNSRecoveryRecord& record, const DNSRecoveryScope& scope,
                      std::string_view family);

// The journals as the admission pass saw them, one entry per target; an entry becomes nothing
// once its journal was cleared.
using SeenJournals = std::vector<std::optional<DNSRecoveryRecord>>;

// Every journal loaded again must be present exactly where it was seen, with the same record:
// "journal_unreadable" with the load error, else "journal_changed" with ErrRecoveryStale.
std::optional<DNSSetBlock> checkJournalsUnchanged(const std::vector<DNSRecoveryTarget>& targets,
                                                  const SeenJournals& seen);

// Takes the caller's lifecycle for a set: "lifecycle_not_exclusive" with the error of `acquire`,
// or with ErrRecoveryInvalid when it gives no release. On success `release` gives it back.
std::optional<DNSSetBlock> acquireSetLifecycle(const Context& ctx, const DNSAcquire& acquire,
                                               DNSRelease& release);

// The admission pass's look at one target: a live context ("cancelled") and its journal loaded
// into `seen` ("journal_unreadable").
std::optional<DNSSetBlock> admitJournal(const Context& ctx, const DNSRecoveryTarget& target,
                                        std::optional<DNSRecoveryRecord>& seen);

// After the execution pass: a live context ("cancelled") and every journal as the pass left it,
// that is gone ("journal_changed" for one that is back).
std::optional<DNSSetBlock> checkSetFinished(const Context& ctx,
                                            const std::vector<DNSRecoveryTarget>& targets,
                                            const SeenJournals& seen);

// Runs the release of an acquired lifecycle once, on every way out of a set.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(DNSRelease release) : release_(std::move(release)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    if (release_) release_();
  }

 private:
  DNSRelease release_;
};

}  // namespace vantora::networkhost::dns
