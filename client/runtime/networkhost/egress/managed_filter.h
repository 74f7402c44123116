// The managed egress filter: while a managed tunnel session runs, a new outbound IPv4 connection
// may leave only through the tunnel adapter, to loopback, as a DHCP broadcast, or, for the engine
// program alone, to its one pinned upstream endpoint; DNS and the local name-resolution ports are
// blocked everywhere except IPv4 DNS to the loopback relay, and IPv6 is limited to loopback.
//
// The rules live in a dynamic filtering platform session, so they vanish with the session or the
// process. The filter works in one of two modes:
// - own mode: its own provider and sublayer and the whole rule set (27 rules);
// - guard mode (a crash guard journal is given): the 23 rules the crash guard does not already
//   hold, laid inside the guard's provider and sublayer, and before the engine starts a start-up
//   permit that lets the engine program reach its endpoint through the guard (prepareBootstrap),
//   replaced by the rule set in the same commit that installs it.
// Before anything is installed the filter writes its intent journal (network.filter.recovery.json),
// which stays until two absence audits prove every object it names gone.
//
// Every public operation holds the filter's lock for its whole run, then the network owner
// lease's pinned section (when a lease is given), then each journal's own lock inside one
// journal operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::egress {

inline constexpr std::string_view kOwnedEgressName = "Vantora owned egress";
inline constexpr std::string_view kEgressSessionName = "Vantora experimental egress";
inline constexpr std::string_view kStartupEndpointName = "Vantora startup endpoint";
inline constexpr std::string_view kRuleLoopback = "loopback";
inline constexpr std::string_view kRuleOwnedTunnel = "owned IPv4 tunnel";
inline constexpr std::string_view kRulePinnedEndpoint = "pinned engine endpoint";
inline constexpr std::string_view kRuleDHCP = "DHCP IPv4 broadcast";
inline constexpr std::string_view kRuleDNSRestriction = "DNS/local protocol restriction";
inline constexpr std::string_view kRuleOutsideDenied = "outside tunnel denied";
inline constexpr uint16_t kOwnedEgressSublayerWeight = 0xFFFF;
inline constexpr uint64_t kLoopbackWeight = 200;
inline constexpr uint64_t kTunnelWeight = 100;
inline constexpr uint64_t kEndpointWeight = 120;
inline constexpr uint64_t kDHCPWeight = 110;
inline constexpr uint64_t kRestrictionWeight = 240;
inline constexpr uint64_t kOutsideDeniedWeight = 1;
// DNS, NetBIOS name, DNS over TLS, multicast DNS and LLMNR.
inline constexpr std::array<uint16_t, 5> kRestrictedPorts{53, 137, 853, 5353, 5355};
inline constexpr size_t kOwnModeRuleCount = 27;
inline constexpr size_t kGuardModeRuleCount = 23;
inline constexpr auto kEgressTxnWait = std::chrono::seconds(3);

// What the filter needs to know of the engine process.
struct EngineProcess {
  bool running = false;
  platform::ProcessId pid = 0;
};
using EngineStateFunc = std::function<EngineProcess()>;

// The interface through which the tunnel start-up and the DNS activation hold a filter.
class ManagedTrafficFilter {
 public:
  virtual ~ManagedTrafficFilter() = default;
  // No error when the filter is gone and its journal retired. May be called more than once.
  virtual Status Close(const Context& ctx) = 0;
  // No error when the rules are installed and verified.
  virtual Status Start(const Context& ctx, const filter::EgressScope& scope) = 0;
  // No error when everything still holds.
  virtual Status Verify(const Context& ctx, const filter::EgressScope& scope) = 0;
};

struct ManagedFilterOptions {
  std::filesystem::path engine_path;  // absolute
  netaddr::Address endpoint;          // global unicast IPv4, not loopback
  uint16_t port = 0;                  // not 0 and not a restricted port
  uint8_t protocol = 0;               // 6 or 17
  EngineStateFunc state;
  std::filesystem::path journal_path;  // the intent journal
  // Guard mode when given; then `owner` is required.
  std::shared_ptr<crashguard::CrashGuardJournal> guard_journal;
  std::shared_ptr<ownership::NetworkOwnerLease> owner;
};

class ManagedWFPFilter final : public ManagedTrafficFilter {
 public:
  Status Close(const Context& ctx) override;
  Status Start(const Context& ctx, const filter::EgressScope& scope) override;
  Status Verify(const Context& ctx, const filter::EgressScope& scope) override;

  // Guard mode, before the engine starts: installs the start-up endpoint permit in the crash
  // guard's sublayer in a dynamic session of the filter and proves the guard complete with it.
  Status prepareBootstrap(const Context& ctx);

  // The rule set for `app_id`, keyed afresh, with the filter's provider, sublayer, tunnel LUID
  // and endpoint (own mode's 27 rules; Start drops the guard's own four in guard mode).
  Result<std::vector<platform::WfpFilter>> compileRules(const std::vector<uint8_t>& app_id) const;

  // The DNS barrier: read-only proof, for `scope`, that the guard-mode overlay this filter
  // installed is exactly the rule set that confines DNS to the loopback relay, that its intent
  // journal names exactly those rules, and that the live state still holds them. The context's
  // error when it ended before the check or at its end; every other refusal
  // dns_policy_unconfirmed.
  Status VerifyDNSBarrier(const Context& ctx, const filter::EgressScope& scope);

  // Whether the filter holds an owner lease, a crash guard journal and its intent journal.
  bool barrierCapable() const { return owner_ && guard_journal_ && journal_; }

  // What a DNS barrier check reads, under the filter's lock.
  bool started() const;
  std::optional<filter::TrafficFilterRecoveryRecord> record() const;

 private:
  friend Result<std::shared_ptr<ManagedWFPFilter>> newManagedWFPFilter(ManagedFilterOptions);
  explicit ManagedWFPFilter(ManagedFilterOptions options,
                            std::shared_ptr<filter::TrafficFilterJournal> journal);

  bool GuardMode() const { return guard_.has_value(); }
  // Runs `op` inside the owner lease's pinned section; ErrRecoveryBlocked when the lease is not
  // held (then `op` does not run).
  Status Pinned(const std::function<Status()>& op);
  Status StartLocked(const Context& ctx, const filter::EgressScope& scope);
  Status CloseLocked(const Context& ctx);
  Status verify(const Context& ctx, const filter::EgressScope& scope);
  Status verifyIntent();
  Status VerifyOwnObjects();
  Status ProveEngine(const Context& ctx, platform::ProcessId expected_pid);
  void CloseSession();

  mutable std::mutex mu_;
  const std::filesystem::path path_;
  const netaddr::Address endpoint_;
  const uint16_t port_;
  const uint8_t protocol_;
  const EngineStateFunc state_;
  filter::EgressScope scope_;
  uint64_t luid_ = 0;
  platform::ProcessId pid_ = 0;
  uint64_t process_born_ = 0;
  std::unique_ptr<platform::WfpSession> session_;
  platform::WfpGuid provider_{};
  platform::WfpGuid sublayer_{};
  std::vector<platform::WfpFilter> rules_;
  bool used_ = false;
  bool started_ = false;
  bool close_attempted_ = false;
  bool closed_ = false;
  const std::shared_ptr<filter::TrafficFilterJournal> journal_;
  filter::TrafficFilterRecoveryRecord record_;
  bool intent_written_ = false;
  const std::shared_ptr<crashguard::CrashGuardJournal> guard_journal_;
  std::optional<crashguard::CrashGuardRecord> guard_;
  std::optional<platform::WfpFilter> bootstrap_;
  const std::shared_ptr<ownership::NetworkOwnerLease> owner_;
};

// The owned-egress rule set without keys, in install order: own mode's 27 rules for the given
// provider, sublayer, app id, tunnel LUID and pinned endpoint.
std::vector<platform::WfpFilter> OwnedEgressRules(const platform::WfpGuid& provider,
                                                  const platform::WfpGuid& sublayer,
                                                  const std::vector<uint8_t>& app_id,
                                                  uint64_t luid, const netaddr::Address& endpoint,
                                                  uint16_t port, uint8_t protocol);

// The crash guard already holds a loopback permit and a block-all at both layers: a rule set laid
// over it leaves these four out.
inline bool GuardHeldRule(const platform::WfpFilter& rule) {
  return rule.name == kRuleLoopback || rule.name == kRuleOutsideDenied;
}

// The barrier's overlay check: the intent record is a valid "dynamic_overlay" record of
// `guard`, and the 23 installed rules are, one for one, the record's rule ids and the expected
// rules (owned tunnel, pinned endpoint, DHCP broadcast, then the twenty DNS and local-name
// restrictions for both families, TCP and UDP and ports 53, 137, 853, 5353, 5355, with the
// loopback relay exception on IPv4 port 53 only). dns_policy_unconfirmed otherwise.
Status validateOwnedDNSBarrierOverlay(const filter::TrafficFilterRecoveryRecord& record,
                                      const crashguard::CrashGuardRecord& guard,
                                      const std::vector<uint8_t>& app_id, uint64_t luid,
                                      const netaddr::Address& endpoint, uint16_t port,
                                      uint8_t protocol,
                                      const std::vector<platform::WfpFilter>& installed);

// ErrTrafficFilterUnconfirmed for a relative engine path, no state function, an endpoint that
// is not a global unicast IPv4 address or is loopback, port 0 or a restricted port, a protocol
// other than 6 or 17; ErrRecoveryInvalid for a bad journal path, a crash guard journal on the
// filter journal's path (ignoring case) or one without an owner lease. Touches nothing.
Result<std::shared_ptr<ManagedWFPFilter>> newManagedWFPFilter(ManagedFilterOptions options);

// The form in which a guard-mode filter that the tunnel start-up already started is handed to
// the DNS activation: Start and Verify only verify, Close closes the filter.
std::shared_ptr<ManagedTrafficFilter> promotedTrafficFilter(
    std::shared_ptr<ManagedWFPFilter> filter);

// The engine's filter-facing identity: its creation time in ticks when process `pid` runs the
// program at `path` (cleaned paths compared ignoring case) and has not exited; else
// ErrTrafficFilterUnconfirmed.
Result<uint64_t> filterProcessIdentity(const Context& ctx, const std::filesystem::path& path,
                                       platform::ProcessId pid);

// The tunnel interface's LUID when the scope is valid and the interface at its index has a
// non-zero LUID, that index and the scope's GUID; else ErrTrafficFilterUnconfirmed.
Result<uint64_t> filterInterfaceLUID(const Context& ctx, const filter::EgressScope& scope);

}  // namespace vantora::networkhost::egress
