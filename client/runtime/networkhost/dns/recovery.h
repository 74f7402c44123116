// DNS recovery: brings the DNS journals of one network transaction to an end while the tunnel
// interface still exists. A family whose live setting is "before" again loses its journal; one
// that still shows this system's confirmed ("applied") change gets "before" written back first,
// when the caller allows it. An unconfirmed change and a setting somebody else made are never
// written, and every journal must stay exactly as first seen until the last write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/ownership.h"

namespace vantora::networkhost::dns {

inline constexpr std::string_view kStateClear = "clear";
inline constexpr std::string_view kStateBlocked = "blocked";

inline constexpr std::string_view kScopeDNSRecovery = "dns_recovery";
inline constexpr std::string_view kScopeDNSRecoverySet = "dns_recovery_set";

// The outcome for one family. "clear" always comes with no error, "blocked" always with the
// error that stopped the work.
struct DNSRecoveryReport {
  int64_t Schema = 1;
  std::string Scope{};
  std::string ID{};  // the journal record's id, once a journal was found
  std::string State{};
  bool Restored = false;  // this call wrote "before" back and saw it take effect
  bool Cleared = false;   // this call removed the journal
  std::string Blocker{};

  bool operator==(const DNSRecoveryReport&) const = default;
};

// The outcome for the one or two families of a transaction.
struct DNSRecoverySetReport {
  int64_t Schema = 1;
  std::string Scope{};
  std::string State{};
  int64_t Completed = 0;  // targets brought to "clear" by this call, those without a journal too
  std::vector<DNSRecoveryReport> Families{};  // in target order, the failing one included
  std::string Blocker{};

  bool operator==(const DNSRecoverySetReport&) const = default;
};

// {"schema","scope","id","state","restored","cleared","blocker"}; id and blocker left out when
// empty.
vantora::json::Writer DNSRecoveryReportJSON(const DNSRecoveryReport& report);
// {"schema","scope","state","completed","families","blocker"}; families and blocker left out
// when empty.
vantora::json::Writer DNSRecoverySetReportJSON(const DNSRecoverySetReport& report);

// Gives back the caller's exclusive network lifecycle lease; runs once on every way out.
using DNSRelease = std::function<void()>;
// Takes that lease for the run: a release function, or the reason it is not exclusive.
using DNSAcquire = std::function<Result<DNSRelease>(const Context& ctx)>;

// A report with the error that goes with it. Both are meaningful on every path.
template <typename Report>
struct DNSRecoveryOutcome {
  Report report;
  std::optional<Error> error;  // set exactly when report.State is "blocked"
};

// One family: no journal is clear; "before" live again clears the journal; the live desired
// setting of an "applied" record is written back when `allowRestore`, read back and then
// cleared. Blockers in the order they arise: "cancelled", "dependency_unavailable",
// "journal_unreadable", "snapshot_unavailable", "configuration_conflict", "apply_unconfirmed",
// "restore_not_admitted", "journal_changed", "restore_unconfirmed", "journal_retirement_failed".
DNSRecoveryOutcome<DNSRecoveryReport> ReconcileDNSRecovery(
    const Context& ctx, const std::shared_ptr<DNSRecoveryJournal>& journal,
    const std::shared_ptr<DNSMutator>& mutator, bool allowRestore);

// The set of one transaction: checks the scope and targets, takes `acquire`, refuses in an
// admission pass (which writes nothing) every journal the execution pass would refuse on its
// first look, then reconciles the families in order, each after checking that every journal
// is still as the admission pass saw it, and ends with none present. Set blockers:
// "cancelled", "recovery_scope_invalid", "recovery_targets_invalid", "lifecycle_not_exclusive",
// "journal_unreadable", "recovery_scope_conflict", "snapshot_unavailable",
// "configuration_conflict", "restore_not_admitted", "apply_unconfirmed", "journal_changed",
// "family_recovery_incomplete".
DNSRecoveryOutcome<DNSRecoverySetReport> RecoverDNSSet(
    const Context& ctx, const DNSRecoveryScope& scope,
    const std::vector<DNSRecoveryTarget>& targets, bool allowRestore, const DNSAcquire& acquire);

// An acquire that fails only on an ended context and hands back a release that does nothing,
// for callers that hold their own lifecycle lease for the whole run.
DNSAcquire HeldLifecycleAcquire();

}  // namespace vantora::networkhost::dns
