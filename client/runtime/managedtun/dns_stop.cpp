// The DNS hooks of a managed start: preparation, binding of the session's DNS restore, and the
// DNS activation with its rebuilt recovery check and health.
#include "client/runtime/managedtun/dns_stop.h"

#include <set>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/managedtun/nimbar.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/readiness.h"
#include "client/runtime/networkhost/dns/session_binding.h"
#include "client/runtime/networkhost/dns/system_probe.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/recovery/absent_reconcile.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/platform/folders/path_rules.h"

namespace vantora::managedtun {

namespace dns = networkhost::dns;
namespace recovery = networkhost::recovery;
using journal::ErrRecoveryIDMismatch;
using journal::ErrRecoveryInvalid;

namespace {

// The one address used for the local relay: prepareManagedDNSStop accepts no other DNS server when
// a resolver is configured, and ActivateDNS checks that the resolver runs at it.
const netaddr::Address kLoopbackRelay = *netaddr::Address::Parse("127.0.0.1");

// Accepts 1 to 128 characters, each an ASCII letter, a digit, a dash, a dot or an underscore. For
// example "run-7.a" passes, while "run 7" fails at the space and an empty id fails at once.
bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What the hooks share for the life of the session.
struct DNSStopState {
  // The hooks' own copy of the caller's binding, taken in prepareManagedDNSStop.
  ManagedDNSStopBinding binding;
  // Opened from the journal path given at preparation. Both hooks compare the path of the journal
  // they are handed with this one, and read the session's record through this one.
  std::shared_ptr<recovery::RecoveryJournal> routes;
  // One entry for each desired family, pairing its recovery target with the servers to set. It
  // stays empty without an Apply configuration, and then no activation hook is installed.
  std::vector<dns::DNSApplyTarget> apply;
};

// The route record of the session, with the managed profile's shape for `intent`.
Result<recovery::RecoveryRecord> SessionRecord(const recovery::RecoveryJournal& routes,
                                               const recovery::AdapterIntent& intent) {
  // A failed load keeps its own error; a missing record and a record of the wrong shape both end
  // as ErrRecoveryInvalid.
  Result<std::optional<recovery::RecoveryRecord>> loaded = routes.Load();
  if (!loaded) return loaded.error();
  if (!loaded->has_value() || !recovery::absentProfileShape(**loaded, intent)) {
    return ErrRecoveryInvalid;
  }
  return **loaded;
}

// Works on its own copy of the resources and returns it only after every check and the bind have
// succeeded, so a caller never receives a half-bound table.
Result<TunnelResources> BindResources(const std::shared_ptr<DNSStopState>& state,
                                      const recovery::RecoveryJournal& routes,
                                      const recovery::AdapterIntent& intent,
                                      TunnelResources resources) {
  const ManagedDNSStopBinding& binding = state->binding;
  // The state was prepared for one journal and one session. Both are compared again because the
  // hook runs later than the preparation, when another session may be active.
  if (!platform::SamePath(routes.Path(), state->routes->Path()) ||
      networkhost::ownership::ActiveSession(binding.Lifecycle.get()) != binding.SessionID) {
    return ErrRecoveryInvalid;
  }
  Result<recovery::RecoveryRecord> record = SessionRecord(*state->routes, intent);
  if (!record) return record.error();
  // The DNS binder's view of the session's record. It only tests that the routes can be closed
  // (the session's own closeRoutes, of another type, stays as it is) and refuses a record whose
  // cleanup turn or DNS restore is already bound.
  if (!resources.closeRoutes) return ErrRecoveryInvalid;
  dns::TunnelResources hooks;
  hooks.acquireCleanup = resources.acquireCleanup;
  hooks.restoreDNS = resources.restoreDNS;
  hooks.closeRoutes = [](const Context&) { return OkStatus(); };
  hooks.stopEngine = resources.stopEngine;
  hooks.adapterGone = resources.adapterGone;
  hooks.clearIntent = resources.clearIntent;
  hooks.health = resources.health;
  hooks.systemHealth = resources.systemHealth;
  std::vector<dns::InactiveDNSReader> readers;
  // The reader is optional; without it the binder gets an empty list.
  if (binding.InactiveDNS) readers.push_back(binding.InactiveDNS);
  Result<dns::TunnelResources> bound = dns::bindSessionDNSRecovery(
      std::move(hooks), binding.Lifecycle, binding.SessionID, state->routes,
      managedDNSScope(*record, intent), binding.Targets, readers);
  if (!bound) return bound.error();
  // Only these three hooks are taken back from the binder. The others, closeRoutes and health
  // among them, stay as the caller supplied them.
  resources.acquireCleanup = bound->acquireCleanup;
  resources.restoreDNS = bound->restoreDNS;
  resources.clearIntent = bound->clearIntent;
  return resources;
}

// Starts the resolver, then the filter, then applies DNS, and only then wraps the recovery check
// and health around the result. Since resources is changed in place, stop hooks set before a
// failure remain visible to the caller.
Status ActivateDNS(const std::shared_ptr<DNSStopState>& state, const ManagedDependencies& deps,
                   const Context& ctx, const recovery::RecoveryJournal& routes,
                   const recovery::AdapterIntent& intent, TunnelResources& resources) {
  const ManagedDNSStopBinding& binding = state->binding;
  // The dereference holds because this hook is installed only when state->apply has entries, and
  // those are built only from a set Apply.
  const ManagedDNSApplyConfiguration& apply = *binding.Apply;
  // restoreDNS and acquireCleanup are what BindResources fills in, so a way back must exist before
  // DNS is changed. checkRecovery and health are wrapped further down and would throw when called
  // if they were empty.
  if (!platform::SamePath(routes.Path(), state->routes->Path()) || !resources.restoreDNS ||
      !resources.acquireCleanup || !resources.checkRecovery || !resources.health) {
    return ErrRecoveryInvalid;
  }
  // The lease is held until this function returns, so it covers the starts, the DNS change and the
  // first system health run.
  Result<std::unique_ptr<networkhost::ownership::NetworkLifecycleLease>> lease =
      binding.Lifecycle->Begin(ctx, networkhost::ownership::kLifecycleStop);
  if (!lease) return lease.error();
  // Releases the lease on each of the many early returns as well as on success.
  struct Release {
    networkhost::ownership::NetworkLifecycleLease* lease;
    ~Release() { lease->Release(); }
  } release{lease->get()};
  // Compared only once the lease is held, since the active session could have changed while
  // waiting for it.
  if (binding.Lifecycle->ActiveSession() != binding.SessionID) return ErrRecoveryIDMismatch;
  Result<recovery::RecoveryRecord> record = SessionRecord(*state->routes, intent);
  if (!record) return record.error();
  const dns::DNSRecoveryScope scope = managedDNSScope(*record, intent);

  // Preparation made sure that exactly one of Readiness and ReadinessForScope is set, so this copy
  // is empty exactly when the factory below has to supply the check.
  dns::DNSApplyReadiness readiness = apply.Readiness;
  if (apply.ReadinessForScope) {
    Result<dns::DNSApplyReadiness> made = apply.ReadinessForScope(scope, apply.Resolver);
    if (!made) return made.error();
    readiness = std::move(*made);
  }
  // A factory can succeed and still return an empty function; that is refused here, before
  // anything has been started.
  if (!readiness) return ErrRecoveryInvalid;

  const std::shared_ptr<dns::OwnedDNSResolver> resolver = apply.Resolver;
  const std::shared_ptr<networkhost::egress::ManagedTrafficFilter> filter = apply.Filtering;
  const networkhost::filter::EgressScope egress{scope.TransactionID, scope.InterfaceID,
                                                scope.InterfaceIndex};
  if (resolver) {
    // A stop hook that is already present would be overwritten, and whatever it closes would lose
    // its close call.
    if (resources.stopResolver) return ErrRecoveryInvalid;
    // Set before Start, so that a failed start or any later failure still leaves the close call in
    // resources.
    resources.stopResolver = [resolver](const Context& c) { return resolver->Close(c); };
    if (Status s = resolver->Start(ctx); !s) return s;
    // A successful start is not enough: the DNS servers applied below point at this address, so
    // the resolver must be running there first.
    if (!resolver->RunningAt(kLoopbackRelay)) return dns::ErrDNSResolverNotReady;
  }
  if (filter) {
    if (resources.stopTrafficFilter) return ErrRecoveryInvalid;
    // Set before Start for the same reason as the resolver's stop hook.
    resources.stopTrafficFilter = [filter](const Context& c) { return filter->Close(c); };
    if (Status s = filter->Start(ctx, egress); !s) return s;
    // Keeps the unwrapped check, because readiness itself is replaced by the wrapper on the next
    // line.
    dns::DNSApplyReadiness inner = readiness;
    // Verifies the filter before and after the inner check, so a filter that drops out while that
    // check runs still makes the result fail.
    readiness = [filter, inner](const Context& c, const dns::DNSRecoveryScope& s,
                                const dns::DNSFamily& family,
                                const std::vector<netaddr::Address>& servers) -> Status {
      const networkhost::filter::EgressScope e{s.TransactionID, s.InterfaceID, s.InterfaceIndex};
      if (Status v = filter->Verify(c, e); !v) return v;
      if (Status r = inner(c, s, family, servers); !r) return r;
      return filter->Verify(c, e);
    };
  }

  // Takes no lock of its own, as the lifecycle lease is already held here. It refuses a context
  // that has ended and hands out a release that does nothing.
  dns::DNSAcquire acquire = [](const Context& c) -> Result<dns::DNSRelease> {
    if (Status live = c.Check(); !live) return live.error();
    return dns::DNSRelease([] {});
  };
  dns::DNSApplySetResult applied = dns::ApplyDNSSet(ctx, scope, state->apply, readiness, acquire);
  if (!applied.status) return applied.status;
  // An ok status alone does not count as applied. With two targets, a report that is committed but
  // lists one step is treated as uncertain.
  if (applied.report.Phase != "committed" || applied.report.Steps.size() != state->apply.size()) {
    return dns::ErrDNSApplyUncertain;
  }
  const std::vector<std::shared_ptr<dns::DNSStep>> steps = applied.report.Steps;

  // The filter, the resolver, the check the DNS state wraps, then every DNS step.
  auto dns_state = [filter, resolver, egress, steps](
                       const Context& c, const networkhost::managed::ContextStep& inner) -> Status {
    if (filter) {
      if (Status s = filter->Verify(c, egress); !s) return s;
    }
    if (resolver && !resolver->RunningAt(kLoopbackRelay)) return dns::ErrDNSResolverNotReady;
    // The wrapped check is a parameter, not a capture, so the same function serves both
    // checkRecovery and health.
    if (Status s = inner(c); !s) return s;
    for (const std::shared_ptr<dns::DNSStep>& step : steps) {
      if (Status s = step->Verify(c); !s) return s;
    }
    return OkStatus();
  };
  // The capture of previous is evaluated before the assignment, so it holds the earlier check and
  // does not call itself. The filter is verified once more at the end, after the DNS steps.
  resources.checkRecovery = [dns_state, filter, egress,
                             previous = resources.checkRecovery](const Context& c) -> Status {
    if (Status s = dns_state(c, previous); !s) return s;
    if (filter) return filter->Verify(c, egress);
    return OkStatus();
  };
  // Goes further than checkRecovery by running readiness again for every target. With a filter
  // there is one IPv4 target, so a passing run verifies the filter three times: once in dns_state,
  // then before and after the inner readiness check.
  resources.health = [dns_state, previous = resources.health, targets = state->apply, readiness,
                      scope](const Context& c) -> Status {
    if (Status s = dns_state(c, previous); !s) return s;
    for (const dns::DNSApplyTarget& target : targets) {
      const std::vector<netaddr::Address> servers = target.Servers;
      if (Status s = readiness(c, scope, target.Recovery.Family, servers); !s) return s;
    }
    return OkStatus();
  };

  // System health needs all four conditions; if one is missing, activation ends successfully with
  // the hooks built so far.
  if (deps.systemHealthCapable && resolver && filter && apply.ReadinessForScope) {
    if (!deps.systemDNSProbe) return dns::ErrDNSResolverNotReady;
    // Carries just the two hooks the binder is given here, in the DNS package's own type. The
    // three results are copied back afterwards.
    dns::TunnelResources view;
    view.health = resources.health;
    view.restoreDNS = resources.restoreDNS;
    if (Status s = dns::bindCommittedSystemDNSHealth(&view, scope, deps.systemDNSProbe,
                                                     dns::systemDNSQueriesRetired,
                                                     deps.systemDNSProbeConfiguration);
        !s) {
      return s;
    }
    resources.health = view.health;
    resources.systemHealth = view.systemHealth;
    resources.restoreDNS = view.restoreDNS;
    // Runs the new check once straight away, so activation fails if system DNS does not pass, even
    // though the DNS steps were committed.
    if (Status s = resources.systemHealth(ctx); !s) return s;
  }
  return OkStatus();
}

}  // namespace

// Takes the transaction id from the stored record and the interface from the intent. Both hooks
// build their scope here, so restore and activation address the same transaction and adapter.
dns::DNSRecoveryScope managedDNSScope(const recovery::RecoveryRecord& record,
                                      const recovery::AdapterIntent& intent) {
  return {record.id, intent.interface_id, intent.interface_index};
}

// Validates the binding, asks the recovery gate and returns the dependencies with the DNS hooks
// added. It starts neither the resolver nor the filter; that waits for the activation hook.
Result<ManagedDependencies> prepareManagedDNSStop(const Context& ctx, ManagedDependencies deps,
                                                  const std::filesystem::path& journal_path,
                                                  const ManagedDNSStopBinding& binding) {
  if (!binding.Lifecycle || !ValidSessionID(binding.SessionID) ||
      binding.Lifecycle->ActiveSession() != binding.SessionID) {
    return ErrRecoveryInvalid;
  }
  // There are two address families, hence at most two targets. Dependencies that already carry
  // either hook are refused, since the assignments below would replace it.
  if (binding.Targets.empty() || binding.Targets.size() > 2 || deps.bindResources ||
      deps.activateDNS) {
    return ErrRecoveryInvalid;
  }
  auto state = std::make_shared<DNSStopState>();
  state->binding = binding;
  Result<std::unique_ptr<recovery::RecoveryJournal>> routes =
      recovery::RecoveryJournal::New(journal_path);
  if (!routes) return routes.error();
  state->routes = std::move(*routes);
  std::set<std::string> families;
  std::vector<std::shared_ptr<const dns::DNSRecoveryJournal>> journals;
  // Each target needs a journal and a mutator, and a family may occur once: a second IPv4 target
  // makes the insert report false and is refused.
  for (const dns::DNSRecoveryTarget& target : state->binding.Targets) {
    if (!target.Journal || !target.Mutator ||
        (target.Family != dns::kFamilyIPv4 && target.Family != dns::kFamilyIPv6) ||
        !families.insert(target.Family).second) {
      return ErrRecoveryInvalid;
    }
    journals.push_back(target.Journal);
  }
  // A filter journal, when there is one, becomes part of what the gate looks at, next to the
  // routes and the DNS journals.
  Result<recovery::RecoveryGate> gate =
      binding.FilterJournal
          ? recovery::RecoveryGate::NewWithTrafficFilter(state->routes, binding.FilterJournal,
                                                         dns::WatchDNSJournals(journals))
          : recovery::RecoveryGate::NewWithDNS(state->routes, dns::WatchDNSJournals(journals));
  if (!gate) return gate.error();
  // A refusal by the gate ends the preparation before any hook is installed.
  if (Status allowed = gate->Allow(ctx); !allowed) return allowed.error();

  if (binding.Apply) {
    const ManagedDNSApplyConfiguration& apply = *binding.Apply;
    // Comparing the two as booleans refuses both set and neither set, leaving exactly one source
    // of readiness. Filtering is accepted only together with a resolver.
    if (!apply.Enabled ||
        static_cast<bool>(apply.Readiness) == static_cast<bool>(apply.ReadinessForScope) ||
        apply.Families.empty() || apply.Families.size() > 2 ||
        (apply.Filtering && !apply.Resolver)) {
      return ErrRecoveryInvalid;
    }
    // With a resolver the only accepted setup is the IPv4 family with the loopback relay as its
    // single server; a second server or an IPv6 entry is refused.
    if (apply.Resolver &&
        (apply.Families.size() != 1 || apply.Families[0].Family != dns::kFamilyIPv4 ||
         apply.Families[0].Servers != std::vector<netaddr::Address>{kLoopbackRelay})) {
      return ErrRecoveryInvalid;
    }
    std::set<std::string> desired;
    for (const DNSDesiredFamily& family : apply.Families) {
      if (!desired.insert(family.Family).second || family.Servers.empty() ||
          family.Servers.size() > 8) {
        return ErrRecoveryInvalid;
      }
      // Every family to be changed must have a recovery target, so DNS is never applied where no
      // restore is bound. The reverse is allowed: with IPv4 and IPv6 targets and only IPv4
      // desired, one entry is added.
      const dns::DNSRecoveryTarget* target = nullptr;
      for (const dns::DNSRecoveryTarget& t : state->binding.Targets) {
        if (t.Family == family.Family) target = &t;
      }
      if (target == nullptr) return ErrRecoveryInvalid;
      state->apply.push_back({*target, family.Servers});
    }
  }

  // Installed with or without Apply, so the restore is bound even when this session changes no DNS
  // itself. The captured state keeps the journal and targets alive for as long as the hook exists.
  deps.bindResources = [state](const recovery::RecoveryJournal& routes,
                               const recovery::AdapterIntent& intent, TunnelResources resources) {
    return BindResources(state, routes, intent, std::move(resources));
  };
  if (!state->apply.empty()) {
    // The activation reads the finished table's system health members, so it keeps a copy of
    // them as they are now, with the DNS hooks set.
    auto table = std::make_shared<ManagedDependencies>();
    table->systemHealthCapable = deps.systemHealthCapable;
    table->systemDNSProbe = deps.systemDNSProbe;
    table->systemDNSProbeConfiguration = deps.systemDNSProbeConfiguration;
    deps.activateDNS = [state, table](const Context& c, const recovery::RecoveryJournal& routes,
                                      const recovery::AdapterIntent& intent,
                                      TunnelResources& resources) {
      return ActivateDNS(state, *table, c, routes, intent, resources);
    };
  }
  return deps;
}

// Adds the DNS hooks to the native dependencies, and starts the profile only if that preparation
// succeeds; otherwise the result has a null first member and the error.
ManagedStart StartManagedProfileWithDNSStop(const Context& ctx, const profile::Profile& profile,
                                            const netaddr::Address& endpoint, int64_t port,
                                            const std::filesystem::path& engines,
                                            const std::filesystem::path& work_root,
                                            const std::filesystem::path& journal_path,
                                            const ManagedDNSStopBinding& binding,
                                            const ManagedStartOptions& options) {
  Result<ManagedDependencies> deps =
      prepareManagedDNSStop(ctx, nativeManagedDependencies(options), journal_path, binding);
  if (!deps) return {nullptr, deps.error()};
  return startManagedProfile(ctx, profile, endpoint, port, engines, work_root, journal_path, *deps);
}

ManagedStart StartManagedNimbarProfileWithDNSStop(
    const Context& ctx, const profile::Profile& profile, const netaddr::Address& endpoint,
    int64_t socks_port, int64_t health_port, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& journal_path,
    const ManagedDNSStopBinding& binding, const ManagedStartOptions& options) {
  // Port 0 is refused, as is anything above 65535; the 64-bit parameter lets such values arrive
  // here without being cut down first.
  auto port = [](int64_t p) { return p >= 1 && p <= 65535; };
  if (profile.Engine != profile::kEngineNimbar || !port(socks_port) || !port(health_port) ||
      socks_port == health_port) {
    return {nullptr, profile::ErrInvalid()};
  }
  // The chain is built first and the DNS hooks are added to it, so it must come back without
  // bindResources and activateDNS set, or the preparation refuses it.
  Result<ManagedDependencies> chain =
      nimbarManagedDependenciesWithDNS(profile, socks_port, health_port, 0, "", options);
  if (!chain) return {nullptr, chain.error()};
  Result<ManagedDependencies> deps =
      prepareManagedDNSStop(ctx, std::move(*chain), journal_path, binding);
  if (!deps) return {nullptr, deps.error()};
  // The health port is what goes on as the profile's port; the SOCKS port is used only in building
  // the chain.
  return startManagedProfile(ctx, profile, endpoint, health_port, engines, work_root, journal_path,
                             *deps);
}

}  // namespace vantora::managedtun
