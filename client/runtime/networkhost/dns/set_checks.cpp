/*
 * Decides whether a group of DNS targets may be worked on together, and later whether their
 * journals are still as observed. admitJournal fills the seen entry of one target;
 * checkJournalsUnchanged compares fresh loads with those entries by position, and checkSetFinished
 * does the same after a context check. Success is an empty optional, failure a blocker name with
 * its error. validDNSTargets has to pass first, because the later helpers use Journal without a
 * null check.
 */
#include "client/runtime/networkhost/dns/set_checks.h"

#include <set>
#include <string>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/strings/ascii.h"

namespace vantora::networkhost::dns {

bool validDNSTargets(const std::vector<DNSRecoveryTarget>& targets, bool need_mutator) {
  std::set<std::string> families;
  std::set<std::string> paths;
  for (const DNSRecoveryTarget& target : targets) {
    if (target.Family != kFamilyIPv4 && target.Family != kFamilyIPv6) return false;
    if (!families.insert(target.Family).second) return false;
    if (!target.Journal || (need_mutator && !target.Mutator)) return false;
    // Paths are compared in lower case so that two spellings of one file count as a duplicate:
    // after "C:\x\DNS4" is stored as "c:\x\dns4", a second target at "c:\X\dns4" fails the insert.
    if (!paths.insert(strings::AsciiLower(target.Journal->Path().string())).second) return false;
  }
  return true;
}

bool dnsRecordInScope(const DNSRecoveryRecord& record, const DNSRecoveryScope& scope,
                      std::string_view family) {
  const DNSConfiguration& before = record.Plan.Before;
  return record.ID == scope.TransactionID &&
         strings::EqualsIgnoreAsciiCase(before.InterfaceID, scope.InterfaceID) &&
         before.InterfaceIndex == scope.InterfaceIndex && before.Family == family;
}

std::optional<DNSSetBlock> checkJournalsUnchanged(const std::vector<DNSRecoveryTarget>& targets,
                                                  const SeenJournals& seen) {
  for (size_t i = 0; i < targets.size(); ++i) {
    auto current = targets[i].Journal->Load();
    if (!current) return DNSSetBlock{"journal_unreadable", current.error()};
    // Both sides are optionals, so a record that vanished, appeared or differs ends here; two
    // empty ones are equal.
    if (*current != seen[i]) return DNSSetBlock{"journal_changed", journal::ErrRecoveryStale};
  }
  return std::nullopt;
}

std::optional<DNSSetBlock> acquireSetLifecycle(const Context& ctx, const DNSAcquire& acquire,
                                               DNSRelease& release) {
  Result<DNSRelease> acquired = acquire(ctx);
  if (!acquired) return DNSSetBlock{"lifecycle_not_exclusive", acquired.error()};
  // An acquire that succeeds but hands over an empty release is refused too; `release` is written
  // only past this point.
  if (!*acquired) return DNSSetBlock{"lifecycle_not_exclusive", journal::ErrRecoveryInvalid};
  release = std::move(*acquired);
  return std::nullopt;
}

std::optional<DNSSetBlock> admitJournal(const Context& ctx, const DNSRecoveryTarget& target,
                                        std::optional<DNSRecoveryRecord>& seen) {
  if (Status live = ctx.Check(); !live) return DNSSetBlock{"cancelled", live.error()};
  auto loaded = target.Journal->Load();
  if (!loaded) return DNSSetBlock{"journal_unreadable", loaded.error()};
  seen = std::move(*loaded);
  return std::nullopt;
}

std::optional<DNSSetBlock> checkSetFinished(const Context& ctx,
                                            const std::vector<DNSRecoveryTarget>& targets,
                                            const SeenJournals& seen) {
  if (Status live = ctx.Check(); !live) return DNSSetBlock{"cancelled", live.error()};
  return checkJournalsUnchanged(targets, seen);
}

}  // namespace vantora::networkhost::dns
