// The DNS hooks of a managed tunnel session's teardown record: the cleanup takes the network
// lifecycle for its own session and undoes (or, when the adapter is gone, retires) the DNS change
// the session journaled before anything else goes, and the adapter intent, which proves whose
// change it was, cannot be cleared while a DNS journal is left. Once the apply set has
// committed, the session's health brackets the system DNS probe between two ownership checks,
// and the restore waits until no probe of the session is outstanding.
//
// The binders work on a copy (or, for the committed health, on the record given by address),
// never run a hook themselves, and refuse to bind a hook twice.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/inactive_reader.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/readiness.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::networkhost::dns {

using CleanupRelease = std::function<void()>;
using ContextHook = std::function<Status(const Context& ctx)>;

// The members of a tunnel session's teardown record that DNS reads or writes; each may be
// absent. The session's cleanup runs acquireCleanup first and holds it to the end, then
// restoreDNS, the route, engine and adapter hooks, and clearIntent last.
struct TunnelResources {
  std::function<Result<CleanupRelease>(const Context& ctx)> acquireCleanup;
  ContextHook restoreDNS;
  ContextHook closeRoutes;
  ContextHook stopEngine;
  ContextHook adapterGone;
  std::function<Status()> clearIntent;
  ContextHook health;
  ContextHook systemHealth;
};

// Sets acquireCleanup (a "stop" turn of `lifecycle` that must find `sessionID` active, else
// recovery_record_id_mismatch), restoreDNS (recovery with restore allowed, or retirement when
// the one optional inactive reader says the adapter is gone, after proving from the route journal
// and adapter intent that the scope is the session's) and wraps clearIntent (recovery_pending
// while a DNS journal is present). ErrRecoveryInvalid for bad arguments or a second binding.
Result<TunnelResources> bindSessionDNSRecovery(
    TunnelResources resources, std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
    const std::string& sessionID, std::shared_ptr<recovery::RecoveryJournal> routes,
    const DNSRecoveryScope& scope, const std::vector<DNSRecoveryTarget>& targets,
    const std::vector<InactiveDNSReader>& inactiveReaders = {});

using SystemDNSQueryFunc = std::function<Status(const Context& ctx, const DNSRecoveryScope& scope,
                                                const DNSResolverProbe& probe)>;
using SystemDNSRetiredFunc =
    std::function<Status(const Context& ctx, const DNSRecoveryScope& scope)>;

// ownership, the system DNS query, ownership again; every failure (a fault included) is
// ErrDNSResolverNotReady.
Result<ContextHook> bindSystemDNSHealth(const DNSRecoveryScope& scope, ContextHook ownership,
                                        SystemDNSQueryFunc query, const DNSResolverProbe& probe);

// Installs that check over the record's current health as both health and systemHealth, and
// lets restoreDNS run only once `retired` says no probe of the scope is outstanding.
Status bindCommittedSystemDNSHealth(TunnelResources* resources, const DNSRecoveryScope& scope,
                                    SystemDNSQueryFunc query, SystemDNSRetiredFunc retired,
                                    const DNSResolverProbe& probe);

}  // namespace vantora::networkhost::dns
