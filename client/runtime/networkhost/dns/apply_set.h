// The DNS apply set: points the DNS setting of one tunnel interface at the session's own
// resolver for one or two address families as one unit. Either every family ends up applied,
// verified and journaled ("committed"), or every change made so far is rolled back in reverse
// order under a deadline of its own, and the report tells how far the undo got.
//
// Around the per-family DNS steps it checks the scope and targets, holds the caller's lifecycle
// lease for the whole call, proves the resolver ready before any change and again after the
// last one, and looks at every family's journal before each change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/recovery.h"
#include "client/runtime/networkhost/dns/step.h"

namespace vantora::networkhost::dns {

inline constexpr std::string_view kScopeDNSApplySet = "dns_apply_set";

// Each readiness call, before and after the change, gets this long.
inline constexpr Duration kDNSReadinessTimeout = std::chrono::seconds(8);
// The rollback of a failed set gets this long, whatever became of the caller's context.
inline constexpr Duration kDNSApplyRollbackTimeout = std::chrono::seconds(20);

// One family to take over: its recovery target and the servers it should use.
struct DNSApplyTarget {
  DNSRecoveryTarget Recovery;
  std::vector<netaddr::Address> Servers;
};

// Proves that the resolver behind `servers` answers for this scope; no error means ready.
using DNSApplyReadiness =
    std::function<Status(const Context& ctx, const DNSRecoveryScope& scope,
                         const DNSFamily& family, const std::vector<netaddr::Address>& servers)>;

struct DNSApplySetReport {
  int64_t Schema = 1;
  std::string Scope = std::string(kScopeDNSApplySet);
  // "prepare", "readiness", "apply", "verify", "committed" or "rollback".
  std::string Phase = "prepare";
  int64_t Applied = 0;     // steps whose Apply succeeded
  int64_t RolledBack = 0;  // steps whose Rollback returned without error
  // After a rollback: every target's journal was readable and absent.
  bool RecoveryClear = false;
  std::string Blocker{};
  // On "committed" only: one step per target in target order, for later Verify calls.
  std::vector<std::shared_ptr<DNSStep>> Steps{};
};

// {"schema","scope","phase","applied","rolledBack","recoveryClear","blocker"?}.
vantora::json::Writer DNSApplySetReportJSON(const DNSApplySetReport& report);

struct DNSApplySetResult {
  DNSApplySetReport report;
  // OK only with phase "committed". After a rollback: the cause joined with the rollback
  // errors in the order they occurred.
  Status status = OkStatus();
};

DNSApplySetResult ApplyDNSSet(const Context& ctx, const DNSRecoveryScope& scope,
                              const std::vector<DNSApplyTarget>& targets,
                              const DNSApplyReadiness& readiness, const DNSAcquire& acquire);

}  // namespace vantora::networkhost::dns
