/*
 * Fills a tunnel session's teardown record with closures that undo its DNS change and check its
 * DNS health. bindSessionDNSRecovery comes first: it sets the cleanup and restore hooks and puts a
 * guard in front of clearIntent. bindCommittedSystemDNSHealth then wraps that restore hook and
 * replaces the health hook, so it needs both in place. The hooks keep no progress of their own;
 * they load the journals again on each call, so the files on disk decide what is still to be done.
 */
#include "client/runtime/networkhost/dns/session_binding.h"

#include <exception>
#include <set>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/logging/recovered.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/inactive.h"
#include "client/runtime/networkhost/dns/recovery.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/recovery/absent_reconcile.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/gate.h"

namespace vantora::networkhost::dns {
namespace {

using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryIDMismatch;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;

// Whether any DNS journal of the targets is present; the first load error otherwise.
Result<bool> DNSPending(const std::vector<DNSRecoveryTarget>& targets) {
  // Keeps loading after a record is found, so a journal that cannot be read is reported even when
  // another one is present.
  bool present = false;
  for (const DNSRecoveryTarget& target : targets) {
    auto record = target.Journal->Load();
    if (!record) return record.error();
    present = present || record->has_value();
  }
  return present;
}

// Runs a check, turning every failure and every fault into ErrDNSResolverNotReady.
Status Guarded(std::string_view area, const std::function<Status()>& check) {
  // The caller learns only that the check was not ready; the check's own error is dropped, and an
  // exception goes to the log under the area's name.
  try {
    if (!check()) return ErrDNSResolverNotReady;
    return OkStatus();
  } catch (...) {
    logging::CheckRecovered(std::current_exception(), area);
    return ErrDNSResolverNotReady;
  }
}

}  // namespace

Result<TunnelResources> bindSessionDNSRecovery(
    TunnelResources resources, std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    const std::string& sessionID, std::shared_ptr<recovery::RecoveryJournal> routes,
    const DNSRecoveryScope& scope, const std::vector<DNSRecoveryTarget>& given,
    const std::vector<InactiveDNSReader>& inactiveReaders) {
  // The two hooks set below must still be empty, which is what refuses a second binding. The other
  // teardown hooks must be there already. One or two targets are allowed, one for each address
  // family.
  if (!lifecycle || !routes || !journal::validRecoveryID(sessionID) ||
      !validDNSRecoveryScope(scope) || given.empty() || given.size() > 2 ||
      resources.acquireCleanup || resources.restoreDNS || !resources.closeRoutes ||
      !resources.stopEngine || !resources.adapterGone || !resources.clearIntent ||
      inactiveReaders.size() > 1) {
    return ErrRecoveryInvalid;
  }
  // A copy, because the hooks outlive the caller's vector.
  const std::vector<DNSRecoveryTarget> targets = given;
  std::set<std::string> families;
  std::vector<std::shared_ptr<const DNSRecoveryJournal>> journals;
  for (const DNSRecoveryTarget& target : targets) {
    // insert reports false for a family already seen, so two targets for IPv4 are refused.
    if (!target.Journal || !target.Mutator ||
        (target.Family != kFamilyIPv4 && target.Family != kFamilyIPv6) ||
        !families.insert(target.Family).second) {
      return ErrRecoveryInvalid;
    }
    journals.push_back(target.Journal);
  }
  // Only to prove the paths apart; the gate is not kept.
  if (auto gate = recovery::RecoveryGate::NewWithDNS(routes, WatchDNSJournals(journals)); !gate) {
    return gate.error();
  }
  const InactiveDNSReader reader = inactiveReaders.empty() ? nullptr : inactiveReaders.front();

  resources.acquireCleanup = [lifecycle, sessionID](const Context& ctx) -> Result<CleanupRelease> {
    auto lease = lifecycle->Begin(ctx, ownership::kLifecycleStop);
    if (!lease) return lease.error();
    // Compared while the lease is held, so the answer belongs to this turn. On a mismatch the
    // lease goes back at once; otherwise the next turn would have to wait for it.
    if (lifecycle->ActiveSession() != sessionID) {
      (*lease)->Release();
      return ErrRecoveryIDMismatch;
    }
    // std::function needs a callable that can be copied, so the lease is held by a shared pointer.
    // Copies of the release function all act on the same lease.
    std::shared_ptr<ownership::NetworkLifecycleLease> held = std::move(*lease);
    return CleanupRelease([held] { held->Release(); });
  };

  resources.restoreDNS = [targets, routes, scope, reader](const Context& ctx) -> Status {
    Result<bool> pending = DNSPending(targets);
    if (!pending) return pending.error();
    // With nothing journaled there is nothing to undo, and the route journal is not read, so
    // damage there cannot block this case.
    if (!*pending) return OkStatus();
    auto route = routes->Load();
    if (!route) return route.error();
    auto intent = recovery::loadAdapterIntent(routes->Path());
    if (!intent) return intent.error();
    // Proves that the DNS change belongs to this session before anything is written. Both records
    // must exist and fit together, and the scope must match the route's id and the adapter's id
    // and index; otherwise DNS is left as it is. Interface ids are compared without regard to
    // case.
    if (!*route || !*intent || !recovery::absentProfileShape(**route, **intent) ||
        (*route)->id != scope.TransactionID ||
        !strings::EqualsIgnoreAsciiCase((*intent)->interface_id, scope.InterfaceID) ||
        (*intent)->interface_index != scope.InterfaceIndex) {
      return ErrDNSOwnershipConflict;
    }
    Result<bool> gone = dnsTargetsInactive(ctx, scope, targets, reader);
    if (!gone) return gone.error();
    DNSRecoveryOutcome<DNSRecoverySetReport> outcome;
    // With the adapter gone there is no interface to write servers back to, so the journals are
    // retired instead of restored.
    if (*gone) {
      const auto first_route = *route;
      const auto first_intent = *intent;
      // Before each read the retirement makes, both records are loaded again and compared with the
      // ones that proved ownership. A rewritten or missing record stops it with a stale error, so
      // journals are not retired on outdated proof.
      InactiveDNSReader guarded = [routes, reader, first_route, first_intent](
                                      const Context& c, const DNSConfiguration& selector)
          -> Result<InactiveDNSSnapshot> {
        auto now_route = routes->Load();
        if (!now_route) return now_route.error();
        auto now_intent = recovery::loadAdapterIntent(routes->Path());
        if (!now_intent) return now_intent.error();
        if (!*now_route || !*now_intent || *now_route != first_route ||
            *now_intent != first_intent) {
          return ErrRecoveryStale;
        }
        return reader(c, selector);
      };
      outcome = RetireInactiveDNSSet(ctx, scope, targets, guarded, HeldLifecycleAcquire());
    } else {
      outcome = RecoverDNSSet(ctx, scope, targets, /*allowRestore=*/true, HeldLifecycleAcquire());
    }
    if (outcome.error) return *outcome.error;
    // Ending without an error is not enough: any state but clear blocks, so the cleanup does not
    // go on as if DNS were settled.
    if (outcome.report.State != kStateClear) return ErrRecoveryBlocked;
    return OkStatus();
  };

  // The old hook is moved into the closure before the member is overwritten, so the wrapper calls
  // the original and not itself. The journals are checked at call time, since they may have
  // appeared or gone after binding.
  resources.clearIntent = [targets, clear = std::move(resources.clearIntent)]() -> Status {
    Result<bool> pending = DNSPending(targets);
    if (!pending) return pending.error();
    if (*pending) return ErrRecoveryPending;
    return clear();
  };
  return resources;
}

Result<ContextHook> bindSystemDNSHealth(const DNSRecoveryScope& scope, ContextHook ownership,
                                        SystemDNSQueryFunc query, const DNSResolverProbe& probe) {
  if (!ownership || !query || !validDNSRecoveryScope(scope) || probe.Name.empty() ||
      probe.Answers.empty()) {
    return ErrDNSResolverNotReady;
  }
  const DNSResolverProbe copy{probe.Name, probe.Answers};
  return ContextHook([scope, ownership, query, copy](const Context& ctx) -> Status {
    return Guarded("bindSystemDNSHealth", [&]() -> Status {
      // The context is looked at after each step as well, so a step that succeeds just as the
      // session is cancelled does not count as healthy.
      if (ctx.Done()) return ErrDNSResolverNotReady;
      if (!ownership(ctx) || ctx.Done()) return ErrDNSResolverNotReady;
      const DNSResolverProbe fresh{copy.Name, copy.Answers};
      if (!query(ctx, scope, fresh) || ctx.Done()) return ErrDNSResolverNotReady;
      // An answer counts only if ownership held both before and after the query; a change of owner
      // meanwhile would make it say nothing about this session.
      if (!ownership(ctx) || ctx.Done()) return ErrDNSResolverNotReady;
      return OkStatus();
    });
  });
}

Status bindCommittedSystemDNSHealth(TunnelResources* resources, const DNSRecoveryScope& scope,
                                    SystemDNSQueryFunc query, SystemDNSRetiredFunc retired,
                                    const DNSResolverProbe& probe) {
  if (resources == nullptr || !resources->health || !resources->restoreDNS ||
      resources->systemHealth || !retired) {
    return ErrDNSResolverNotReady;
  }
  // Built before restoreDNS is moved out below, so a refused binding leaves the record unchanged.
  Result<ContextHook> check = bindSystemDNSHealth(scope, resources->health, std::move(query), probe);
  if (!check) return check.error();
  resources->restoreDNS = [inner = std::move(resources->restoreDNS), retired,
                           scope](const Context& ctx) -> Status {
    // Kept apart from the guard's status so that the restore's own error reaches the caller as it
    // is, instead of being flattened to not ready.
    Status result = OkStatus();
    Status guarded = Guarded("bindCommittedSystemDNSHealth.restore", [&]() -> Status {
      if (ctx.Done()) return ErrDNSResolverNotReady;
      if (!retired(ctx, scope) || ctx.Done()) return ErrDNSResolverNotReady;
      result = inner(ctx);
      // If the context ended during the restore, the result is not ready even where the inner hook
      // succeeded.
      if (ctx.Done()) return ErrDNSResolverNotReady;
      return OkStatus();
    });
    if (!guarded) return guarded;
    return result;
  };
  // The former health hook lives on inside the check as its ownership step. Setting systemHealth
  // also marks the record as bound, which keeps the check from being wrapped around itself.
  resources->health = *check;
  resources->systemHealth = *check;
  return OkStatus();
}

}  // namespace vantora::networkhost::dns
