/*
 * Installs, checks and removes the firewall rules that confine traffic to one tunnel interface and
 * one engine endpoint. Rules live in a dynamic session, either under the filter's own provider and
 * sublayer or as an overlay inside a crash guard's. The usual order is an optional
 * prepareBootstrap, one Start, any number of Verify calls, then Close until it succeeds. Start
 * journals the keys before it installs anything, and Close clears that record after the session is
 * gone. Public operations take mu_ and run through Pinned, which holds the owner's lease when
 * there is one.
 */
#include "client/runtime/networkhost/egress/managed_filter.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>

#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/networkhost/coordinator/filter_absence.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/inspect.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/egress/rule_conditions.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/transaction.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::networkhost::egress {
namespace {

using crashguard::ErrTrafficFilterUnconfirmed;
using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;
using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;

// This normalised text is what the recovery record stores, so any later comparison with the record
// has to bring a key to the same form first.
std::string KeyText(const WfpGuid& key) {
  return inventory::normalizeInterfaceID(platform::WfpGuidText(key));
}

Result<WfpGuid> NewKey() {
  Result<ids::GuidBytes> bytes = ids::NewGuidBytes();
  if (!bytes) return ErrTrafficFilterUnconfirmed;
  return WfpGuid(*bytes);
}

// The endpoint must not use one of these ports, since OwnedEgressRules blocks them over both TCP
// and UDP.
bool RestrictedPort(uint16_t port) {
  return std::find(kRestrictedPorts.begin(), kRestrictedPorts.end(), port) !=
         kRestrictedPorts.end();
}

// Works on the text alone and never touches the disk: C:\App\.\X.EXE becomes c:\app\x.exe, but a
// link or short name is not resolved. The unsigned char parameter keeps bytes above 127 valid for
// tolower.
std::string FoldedPath(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Opens the filter's dynamic session with the 3 s transaction wait.
Result<std::unique_ptr<platform::WfpSession>> OpenDynamic(std::string_view name) {
  platform::WfpSessionOptions options;
  options.name = std::string(name);
  // Windows deletes the objects of a dynamic session when it ends, even if the process dies. Close
  // depends on this, as it never deletes the rules one by one.
  options.dynamic = true;
  options.txn_wait = kEgressTxnWait;
  return platform::WfpSession::Open(options);
}

// Separates an inspection that could not run, whose own error is passed on, from one that ran and
// found the policy other than complete.
Status RequireComplete(const Result<crashguard::CrashGuardInventory>& inventory) {
  if (!inventory) return inventory.error();
  if (*inventory != crashguard::kInventoryComplete) return ErrTrafficFilterUnconfirmed;
  return OkStatus();
}

}  // namespace

// Turns the scope's interface into the LUID that the tunnel rule matches on. The index picks the
// row and the GUID must then agree, because an index can pass to another interface while the GUID
// tells them apart.
Result<uint64_t> filterInterfaceLUID(const Context& ctx, const filter::EgressScope& scope) {
  if (!journal::validRecoveryID(scope.transaction_id) ||
      !inventory::validInterfaceID(inventory::normalizeInterfaceID(scope.interface_id)) ||
      !inventory::validInterfaceIndex(scope.interface_index)) {
    return ErrTrafficFilterUnconfirmed;
  }
  if (Status live = ctx.Check(); !live) return live.error();
  Result<platform::InterfaceRow> row =
      platform::InterfaceByIndex(ctx, static_cast<uint32_t>(scope.interface_index));
  if (!row || row->luid == 0 || row->index != static_cast<uint32_t>(scope.interface_index) ||
      inventory::normalizeInterfaceID(row->guid) !=
          inventory::normalizeInterfaceID(scope.interface_id)) {
    return ErrTrafficFilterUnconfirmed;
  }
  if (Status live = ctx.Check(); !live) return live.error();
  return static_cast<uint64_t>(row->luid);
}

// Returns the process's start time as its identity, after checking that the pid runs the expected
// image. A pid alone is not enough, since Windows reuses it once the process has gone.
Result<uint64_t> filterProcessIdentity(const Context& ctx, const std::filesystem::path& path,
                                       platform::ProcessId pid) {
  if (pid < 1 || static_cast<uint64_t>(pid) > 0xFFFFFFFFull || ctx.Done()) {
    return ErrTrafficFilterUnconfirmed;
  }
  Result<platform::ProcessHandle> process = platform::OpenProcess(pid);
  if (!process) return ErrTrafficFilterUnconfirmed;
  Result<std::filesystem::path> image = process->ImagePath();
  if (!image || image->empty() || FoldedPath(*image) != FoldedPath(path)) {
    return ErrTrafficFilterUnconfirmed;
  }
  // A start time of 0 is refused because process_born_ uses 0 for not set, as VerifyDNSBarrier
  // checks. Running is asked last, so a process that has exited does not pass on the strength of
  // its path.
  if (process->StartTicks() == 0 || !process->Running()) return ErrTrafficFilterUnconfirmed;
  if (Status live = ctx.Check(); !live) return live.error();
  return process->StartTicks();
}

// Checks the fixed inputs once, so later steps can build rules from them without repeating this.
// Nothing is opened in the firewall yet.
Result<std::shared_ptr<ManagedWFPFilter>> newManagedWFPFilter(ManagedFilterOptions options) {
  if (!options.engine_path.is_absolute() || !options.state || !GlobalUnicastV4(options.endpoint) ||
      options.port == 0 || RestrictedPort(options.port) ||
      (options.protocol != 6 && options.protocol != 17)) {
    return ErrTrafficFilterUnconfirmed;
  }
  Result<std::shared_ptr<filter::TrafficFilterJournal>> journal =
      filter::TrafficFilterJournal::New(options.journal_path);
  if (!journal) return journal.error();
  if (options.guard_journal) {
    // Both journals would overwrite each other's record if they shared a file, so equal folded
    // paths are refused. Guard mode also needs an owner, since its work has to run under the
    // lease.
    if (FoldedPath(options.guard_journal->Path()) == FoldedPath((*journal)->Path()) ||
        !options.owner) {
      return ErrRecoveryInvalid;
    }
  }
  return std::shared_ptr<ManagedWFPFilter>(
      new ManagedWFPFilter(std::move(options), std::move(*journal)));
}

ManagedWFPFilter::ManagedWFPFilter(ManagedFilterOptions options,
                                   std::shared_ptr<filter::TrafficFilterJournal> journal)
    : path_(options.engine_path.lexically_normal()),
      endpoint_(options.endpoint),
      port_(options.port),
      protocol_(options.protocol),
      state_(std::move(options.state)),
      journal_(std::move(journal)),
      guard_journal_(std::move(options.guard_journal)),
      owner_(std::move(options.owner)) {}

bool ManagedWFPFilter::started() const {
  std::lock_guard hold(mu_);
  return started_;
}

std::optional<filter::TrafficFilterRecoveryRecord> ManagedWFPFilter::record() const {
  std::lock_guard hold(mu_);
  // Gives nothing until the intent has been written, although record_ is filled a moment earlier
  // in StartLocked. A caller therefore never sees a record that the journal may not hold.
  if (!intent_written_) return std::nullopt;
  return record_;
}

// Expects mu_ to be held by the caller. Without an owner the operation runs directly; with one, a
// refusal that never reached the operation becomes ErrRecoveryBlocked, so it cannot pass for the
// operation's own result.
Status ManagedWFPFilter::Pinned(const std::function<Status()>& op) {
  if (!owner_) return op();
  bool ran = false;
  Status result = owner_->Pinned([&] {
    ran = true;
    return op();
  });
  if (!ran) return ErrRecoveryBlocked;
  return result;
}

// The close result is dropped because absence is proved separately: CloseLocked audits the
// firewall or inspects the guard afterwards. Calling it with no session does nothing.
void ManagedWFPFilter::CloseSession() {
  if (session_) (void)session_->Close();
  session_.reset();
}

// Builds the full rule set in a fixed order and leaves every key unset. compileRules adds keys for
// installing, while the DNS barrier uses the bare rules as its expectation, so a change here
// changes both sides.
std::vector<WfpFilter> OwnedEgressRules(const WfpGuid& provider, const WfpGuid& sublayer,
                                        const std::vector<uint8_t>& app_id, uint64_t luid,
                                        const netaddr::Address& endpoint, uint16_t port,
                                        uint8_t protocol) {
  std::vector<WfpFilter> rules;
  auto add = [&](std::string_view name, const WfpGuid& layer, std::vector<WfpCondition> conditions,
                 bool permit, uint64_t weight, bool hard) {
    WfpFilter rule;
    rule.name = std::string(name);
    rule.layer = layer;
    rule.sublayer = sublayer;
    rule.provider = provider;
    rule.weight = platform::WfpWeight::Uint64(weight);
    rule.conditions = std::move(conditions);
    rule.action = permit ? platform::kWfpActionPermit : platform::kWfpActionBlock;
    // The flag stops filters in lower-weight sublayers from overriding the decision. The blocks
    // below set it and the permits do not, so a permit here can still be overruled elsewhere.
    rule.flags = hard ? platform::kWfpFlagClearActionRight : 0;
    rules.push_back(std::move(rule));
  };
  const WfpGuid v4 = platform::kWfpLayerAleAuthConnectV4;
  const WfpGuid v6 = platform::kWfpLayerAleAuthConnectV6;
  const WfpCondition loopback = ConditionValue(
      WfpField::kFlags, platform::kWfpConditionFlagIsLoopback, WfpMatch::kFlagsAllSet);
  const netaddr::Address relay = *netaddr::Address::Parse("127.0.0.1");
  const netaddr::Address broadcast = *netaddr::Address::Parse("255.255.255.255");

  add(kRuleLoopback, v4, {loopback}, true, kLoopbackWeight, false);
  add(kRuleLoopback, v6, {loopback}, true, kLoopbackWeight, false);
  // The tunnel, endpoint and DHCP permits exist for IPv4 only. IPv6 gets just the loopback permit,
  // so its other connections fall to the blocks.
  add(kRuleOwnedTunnel, v4, {ConditionValue(WfpField::kLocalInterface, luid)}, true, kTunnelWeight,
      false);
  add(kRulePinnedEndpoint, v4, EndpointConditions(app_id, endpoint, port, protocol), true,
      kEndpointWeight, false);
  // Matches a DHCP client's broadcasts: UDP (17) from port 68 to port 67 at 255.255.255.255. A
  // request sent to a server's own address does not match.
  add(kRuleDHCP, v4,
      {ConditionValue(WfpField::kProtocol, 17), ConditionValue(WfpField::kLocalPort, 68),
       ConditionValue(WfpField::kRemotePort, 67), RemoteAddressCondition(broadcast)},
      true, kDHCPWeight, false);
  for (const WfpGuid& layer : {v4, v6}) {
    for (uint8_t p : {uint8_t{6}, uint8_t{17}}) {
      for (uint16_t q : kRestrictedPorts) {
        std::vector<WfpCondition> conditions = {ConditionValue(WfpField::kProtocol, p),
                                                ConditionValue(WfpField::kRemotePort, q)};
        // IPv4 DNS to the loopback relay stays open; the loopback permit lets it through.
        if (layer == v4 && q == 53) {
          conditions.push_back(RemoteAddressCondition(relay, WfpMatch::kNotEqual));
        }
        add(kRuleDNSRestriction, layer, std::move(conditions), false, kRestrictionWeight, true);
      }
    }
  }
  // A filter without conditions matches every connection at its layer, which makes these two the
  // fallback for whatever no permit covers.
  add(kRuleOutsideDenied, v4, {}, false, kOutsideDeniedWeight, true);
  add(kRuleOutsideDenied, v6, {}, false, kOutsideDeniedWeight, true);
  return rules;
}

// Needs provider_, sublayer_ and luid_ to be set already. Keys are chosen here and not by the
// firewall so that they can be journaled before the rules exist.
Result<std::vector<WfpFilter>> ManagedWFPFilter::compileRules(
    const std::vector<uint8_t>& app_id) const {
  std::vector<WfpFilter> rules =
      OwnedEgressRules(provider_, sublayer_, app_id, luid_, endpoint_, port_, protocol_);
  for (WfpFilter& rule : rules) {
    Result<WfpGuid> key = NewKey();
    if (!key) return key.error();
    rule.key = *key;
  }
  return rules;
}

// Lets the engine reach its endpoint before the tunnel exists, by adding one permit to the crash
// guard. It leaves used_ alone so that Start can follow, and writes no intent. After a failure the
// session may still be open, and Close drops it.
Status ManagedWFPFilter::prepareBootstrap(const Context& ctx) {
  std::lock_guard hold(mu_);
  return Pinned([&]() -> Status {
    if (used_ || session_ || close_attempted_ || !guard_journal_) {
      return ErrTrafficFilterUnconfirmed;
    }
    Result<std::optional<crashguard::CrashGuardRecord>> loaded = guard_journal_->Load();
    if (!loaded) return loaded.error();
    if (!loaded->has_value()) return ErrRecoveryInvalid;
    Result<crashguard::CrashGuardPolicy> policy =
        crashguard::compileCrashGuardPolicyWithPersistence(**loaded, true);
    if (!policy) return policy.error();
    Result<std::vector<uint8_t>> app_id = platform::WfpAppIdFromFileName(path_.string());
    if (!app_id) return app_id.error();
    Result<WfpGuid> key = NewKey();
    if (!key) return key.error();
    // Start later compares the journal with this copy, so a guard that was replaced in between is
    // noticed.
    guard_ = **loaded;
    provider_ = policy->provider.key;
    sublayer_ = policy->sublayer.key;

    WfpFilter permit;
    permit.key = *key;
    permit.name = std::string(kStartupEndpointName);
    permit.layer = platform::kWfpLayerAleAuthConnectV4;
    permit.sublayer = sublayer_;
    permit.provider = provider_;
    permit.weight = platform::WfpWeight::Uint64(kEndpointWeight);
    permit.conditions = EndpointConditions(*app_id, endpoint_, port_, protocol_);
    permit.action = platform::kWfpActionPermit;
    bootstrap_ = permit;

    if (Status live = ctx.Check(); !live) return live;
    Result<std::unique_ptr<platform::WfpSession>> session = OpenDynamic(kStartupEndpointName);
    if (!session) return session.error();
    session_ = std::move(*session);
    Status committed =
        filter::RunTransaction(ctx, session_.get(), false, [&](platform::WfpSession& s) -> Status {
          // The guard must be whole with nothing laid over it before the permit goes in. Both
          // inspections share the transaction with the addition, so a failed one keeps the permit
          // from being committed.
          if (Status before = RequireComplete(
                  crashguard::inspectCrashGuardPolicyWithOverlay(ctx, &s, *guard_, {}, true));
              !before) {
            return before;
          }
          Result<uint64_t> added = s.AddFilter(permit);
          if (!added) return added.error();
          if (Status after =
                  RequireComplete(crashguard::inspectCrashGuardConfiguredPolicyWithOverlay(
                      ctx, &s, *guard_, {permit}, true));
              !after) {
            return after;
          }
          return ctx.Check();
        });
    if (!committed) return committed;
    return ctx.Check();
  });
}

Status ManagedWFPFilter::Start(const Context& ctx, const filter::EgressScope& scope) {
  std::lock_guard hold(mu_);
  return Pinned([&] { return StartLocked(ctx, scope); });
}

// Runs under mu_ and the lease. It proves the interface and the engine, compiles the rules,
// journals the intent, installs in one transaction and then verifies. A failure part way leaves
// the state as it is for Close to undo.
Status ManagedWFPFilter::StartLocked(const Context& ctx, const filter::EgressScope& scope) {
  if (used_ || close_attempted_) return ErrTrafficFilterUnconfirmed;
  // Set before the first check that can fail, so even a failed Start uses up the object. A retry
  // needs a new filter.
  used_ = true;
  Result<uint64_t> luid = filterInterfaceLUID(ctx, scope);
  if (!luid) return luid.error();
  const EngineProcess engine = state_();
  if (!engine.running || engine.pid <= 0) return ErrTrafficFilterUnconfirmed;
  Result<uint64_t> born = filterProcessIdentity(ctx, path_, engine.pid);
  if (!born) return born.error();
  pid_ = engine.pid;
  process_born_ = *born;
  Result<std::vector<uint8_t>> app_id = platform::WfpAppIdFromFileName(path_.string());
  if (!app_id) return ErrTrafficFilterUnconfirmed;
  // These fresh keys serve the mode without a guard; in guard mode they are replaced below by the
  // guard's own provider and sublayer.
  Result<WfpGuid> provider = NewKey();
  Result<WfpGuid> sublayer = NewKey();
  if (!provider || !sublayer) return ErrTrafficFilterUnconfirmed;
  provider_ = *provider;
  sublayer_ = *sublayer;

  const bool guard_mode = guard_journal_ != nullptr;
  if (guard_mode) {
    Result<std::optional<crashguard::CrashGuardRecord>> loaded = guard_journal_->Load();
    if (!loaded) return loaded.error();
    if (!loaded->has_value()) return ErrRecoveryInvalid;
    // guard_ is already set only if prepareBootstrap ran. A different record now would mean that
    // the start-up permit sits in another guard than the one about to be used.
    if (guard_ && *guard_ != **loaded) return ErrRecoveryStale;
    Result<crashguard::CrashGuardPolicy> policy =
        crashguard::compileCrashGuardPolicyWithPersistence(**loaded, true);
    if (!policy) return policy.error();
    guard_ = **loaded;
    provider_ = policy->provider.key;
    sublayer_ = policy->sublayer.key;
  }
  scope_ = scope;
  luid_ = *luid;

  Result<std::vector<WfpFilter>> rules = compileRules(*app_id);
  if (!rules) return rules.error();
  rules_ = std::move(*rules);
  if (guard_mode) {
    // The crash guard already holds a loopback permit and a block-all at both layers.
    std::erase_if(rules_, GuardHeldRule);
  }
  if (Status live = ctx.Check(); !live) return live;

  filter::TrafficFilterRecoveryRecord record;
  record.schema = 1;
  record.mode = guard_mode ? "dynamic_overlay" : "dynamic";
  record.scope = scope;
  record.provider = KeyText(provider_);
  record.sublayer = KeyText(sublayer_);
  for (const WfpFilter& rule : rules_) record.rules.push_back(KeyText(rule.key));
  if (guard_mode) record.guard = guard_;
  record_ = record;
  // Written before any rule is installed: if the process dies in between, recovery finds keys of
  // rules that do not exist, never rules whose keys are unknown. The flag follows only after
  // success, and it decides which path CloseLocked takes.
  if (Status written = journal_->WriteIntent(record_); !written) return written;
  intent_written_ = true;

  // A session from prepareBootstrap is kept, because its start-up permit lives in it and closing
  // it would cut the engine off before the new rules are in.
  if (!session_) {
    Result<std::unique_ptr<platform::WfpSession>> session = OpenDynamic(kEgressSessionName);
    if (!session) return ErrTrafficFilterUnconfirmed;
    session_ = std::move(*session);
  }
  Status committed =
      filter::RunTransaction(ctx, session_.get(), false, [&](platform::WfpSession& s) -> Status {
        if (guard_mode) {
          std::vector<WfpFilter> overlay;
          // The start-up permit, if there is one, is the only addition expected inside the guard
          // at this point. Any other difference stops the installation.
          if (bootstrap_) overlay.push_back(*bootstrap_);
          if (Status complete = RequireComplete(
                  crashguard::inspectCrashGuardPolicyWithOverlay(ctx, &s, *guard_, overlay, true));
              !complete) {
            return complete;
          }
        } else {
          // The provider goes in before the sublayer, and both before the filters, because each
          // later object refers to the earlier ones by key.
          platform::WfpProvider provider;
          provider.key = provider_;
          provider.name = std::string(kOwnedEgressName);
          platform::WfpSublayer sublayer;
          sublayer.key = sublayer_;
          sublayer.name = std::string(kOwnedEgressName);
          sublayer.provider = provider_;
          sublayer.weight = kOwnedEgressSublayerWeight;
          if (!s.AddProvider(provider) || !s.AddSublayer(sublayer)) {
            return ErrTrafficFilterUnconfirmed;
          }
        }
        for (const WfpFilter& rule : rules_) {
          if (Status live = ctx.Check(); !live) return live;
          if (!s.AddFilter(rule)) return ErrTrafficFilterUnconfirmed;
        }
        if (Status live = ctx.Check(); !live) return live;
        // The pinned endpoint rule replaces the start-up permit in this one commit.
        if (bootstrap_) {
          // With separate commits the engine would either lose its endpoint for a moment or leave
          // an extra permit that the verify overlay does not list.
          if (Status deleted = s.DeleteFilter(bootstrap_->key); !deleted) return deleted;
        }
        return OkStatus();
      });
  if (!committed) return committed;
  // Forgotten only after the commit. If the transaction fails, the start-up permit is still
  // installed and bootstrap_ still describes it.
  bootstrap_.reset();

  const EngineProcess after = state_();
  // The engine may have restarted during the installation. started_ then stays false, so verify
  // refuses, and the installed rules remain until Close.
  if (!after.running || after.pid != pid_) return ErrTrafficFilterUnconfirmed;
  // Must come before verify, which refuses a filter that has not started. If that verify fails,
  // the flag stays set and the caller is expected to Close.
  started_ = true;
  return verify(ctx, scope);
}

Status ManagedWFPFilter::Verify(const Context& ctx, const filter::EgressScope& scope) {
  std::lock_guard hold(mu_);
  return Pinned([&] { return verify(ctx, scope); });
}

// Checks pid and start time together, so a new process that was given the old pid does not pass as
// the same engine.
Status ManagedWFPFilter::ProveEngine(const Context& ctx, platform::ProcessId expected_pid) {
  const EngineProcess engine = state_();
  if (!engine.running || engine.pid != expected_pid) return ErrTrafficFilterUnconfirmed;
  Result<uint64_t> born = filterProcessIdentity(ctx, path_, engine.pid);
  if (!born || *born != process_born_) return ErrTrafficFilterUnconfirmed;
  return OkStatus();
}

// Compares what the journals hold now with the copies in memory, the guard's too when there is
// one. A missing or changed record is stale, because recovery would then work from different facts
// than this filter.
Status ManagedWFPFilter::verifyIntent() {
  if (!intent_written_ || !journal_) return ErrTrafficFilterUnconfirmed;
  Result<std::optional<filter::TrafficFilterRecoveryRecord>> loaded = journal_->Load();
  if (!loaded) return loaded.error();
  if (!loaded->has_value() || **loaded != record_) return ErrRecoveryStale;
  if (!guard_journal_) return OkStatus();
  Result<std::optional<crashguard::CrashGuardRecord>> guard = guard_journal_->Load();
  if (!guard) return guard.error();
  if (!guard->has_value() || !guard_ || **guard != *guard_) return ErrRecoveryStale;
  return OkStatus();
}

// The check for a filter without a guard: its provider and sublayer must exist exactly once and
// unchanged, and its rules must match the compiled ones. The caller must have an open session.
Status ManagedWFPFilter::VerifyOwnObjects() {
  platform::WfpSession& s = *session_;
  Result<std::vector<platform::WfpProvider>> providers = s.ListProviders();
  if (!providers) return ErrTrafficFilterUnconfirmed;
  platform::WfpProvider provider;
  provider.key = provider_;
  provider.name = std::string(kOwnedEgressName);
  size_t found = 0;
  for (const platform::WfpProvider& p : *providers) {
    if (p.key != provider_) continue;
    if (++found > 1 || p != provider) return ErrTrafficFilterUnconfirmed;
  }
  if (found != 1) return ErrTrafficFilterUnconfirmed;

  Result<std::vector<platform::WfpSublayer>> sublayers = s.ListSublayers();
  if (!sublayers) return ErrTrafficFilterUnconfirmed;
  platform::WfpSublayer sublayer;
  sublayer.key = sublayer_;
  sublayer.name = std::string(kOwnedEgressName);
  sublayer.provider = provider_;
  sublayer.weight = kOwnedEgressSublayerWeight;
  found = 0;
  for (const platform::WfpSublayer& l : *sublayers) {
    if (l.key != sublayer_) continue;
    if (++found > 1 || l != sublayer) return ErrTrafficFilterUnconfirmed;
  }
  if (found != 1) return ErrTrafficFilterUnconfirmed;

  Result<std::vector<WfpFilter>> installed = filter::EffectiveRules(&s);
  if (!installed) return ErrTrafficFilterUnconfirmed;
  std::set<WfpGuid> matched;
  for (WfpFilter rule : *installed) {
    // A rule belongs to the check if it names either the provider or the sublayer. A foreign rule
    // placed in this sublayer is therefore examined too, and fails because its key is unknown.
    if (rule.provider != provider_ && rule.sublayer != sublayer_) continue;
    auto compiled = std::find_if(rules_.begin(), rules_.end(),
                                 [&](const WfpFilter& r) { return r.key == rule.key; });
    if (compiled == rules_.end() || !matched.insert(rule.key).second) {
      return ErrTrafficFilterUnconfirmed;
    }
    // The id is cleared because compiled rules carry none. The key stays, since this comparison is
    // with the very rules that were installed.
    rule.id = 0;
    if (!crashguard::equalCrashGuardRule(rule, *compiled)) return ErrTrafficFilterUnconfirmed;
  }
  // The loop proves that nothing extra is there; this count proves that nothing is missing. With
  // 10 compiled rules and 9 found, each would match and only this line would fail.
  if (matched.size() != rules_.size()) return ErrTrafficFilterUnconfirmed;
  return OkStatus();
}

// Expects mu_ to be held, and the lease if there is an owner. It checks journal, interface and
// engine, reads the firewall in one transaction, then checks engine and journal again.
Status ManagedWFPFilter::verify(const Context& ctx, const filter::EgressScope& scope) {
  if (!started_ || close_attempted_ || !session_ || scope != scope_) {
    return ErrTrafficFilterUnconfirmed;
  }
  if (Status intent = verifyIntent(); !intent) return intent;
  Result<uint64_t> luid = filterInterfaceLUID(ctx, scope);
  if (!luid) return luid.error();
  if (*luid != luid_) return ErrTrafficFilterUnconfirmed;
  if (Status engine = ProveEngine(ctx, pid_); !engine) return engine;
  Status checked =
      filter::RunTransaction(ctx, session_.get(), true, [&](platform::WfpSession& s) -> Status {
        if (guard_) {
          // The guard is inspected with rules_ as its overlay, so guard and added rules are judged
          // together as one policy.
          return RequireComplete(
              crashguard::inspectCrashGuardPolicyWithOverlay(ctx, &s, *guard_, rules_, true));
        }
        return VerifyOwnObjects();
      });
  if (!checked) return checked;
  // Repeated because the engine or a journal could change while the firewall is being read, and
  // the result would then mix two states.
  if (Status engine = ProveEngine(ctx, pid_); !engine) return engine;
  if (Status intent = verifyIntent(); !intent) return intent;
  return ctx.Check();
}

// Can be called again until it succeeds. Once closed_ is set it returns at once; after a failure
// the next call carries on with the proof of absence, as the session is already gone.
Status ManagedWFPFilter::Close(const Context& ctx) {
  std::lock_guard hold(mu_);
  if (closed_) return OkStatus();
  bool ran = false;
  Status result = Pinned([&] {
    ran = true;
    return CloseLocked(ctx);
  });
  // closed_ stays false here, so a later Close that does get the lease can still finish the
  // journal's part.
  if (!ran && session_ && !close_attempted_) {
    // Without the lease the firewall objects still go; the journal stays for recovery.
    close_attempted_ = true;
    started_ = false;
    CloseSession();
  }
  return result;
}

Status ManagedWFPFilter::CloseLocked(const Context& ctx) {
  // An ended context returns before the session is touched, so the rules stay in force until Close
  // is called with a live one.
  if (Status live = ctx.Check(); !live) return live;
  if (!close_attempted_) {
    close_attempted_ = true;
    started_ = false;
    const bool had_session = session_ != nullptr;
    CloseSession();
    // With no session and no intent, nothing was ever installed or recorded, so there is nothing
    // to prove absent.
    if (!had_session && !intent_written_) {
      closed_ = true;
      return OkStatus();
    }
  }
  if (!intent_written_) {
    // Only a start-up permit's session existed: the crash guard must be whole again.
    if (!guard_) return ErrTrafficFilterUnconfirmed;
    if (Status complete =
            RequireComplete(crashguard::NewNativeCrashGuardBackend()->Inspect(ctx, *guard_));
        !complete) {
      return complete;
    }
    closed_ = true;
    return OkStatus();
  }
  // The audit goes to the journal along with the record, so clearing is tied to the rules being
  // gone. On failure the record and closed_ stay as they are for the next attempt.
  if (Status cleared =
          journal_->ClearAbsent(ctx, record_, coordinator::auditDynamicTrafficFilterAbsent);
      !cleared) {
    return cleared;
  }
  closed_ = true;
  return OkStatus();
}

namespace {

// Presents a filter that is already running through the common interface. Start maps to Verify
// because the wrapped filter accepts a single Start and would refuse a second.
class PromotedTrafficFilter final : public ManagedTrafficFilter {
 public:
  explicit PromotedTrafficFilter(std::shared_ptr<ManagedWFPFilter> filter)
      : filter_(std::move(filter)) {}
  Status Close(const Context& ctx) override { return filter_->Close(ctx); }
  Status Start(const Context& ctx, const filter::EgressScope& scope) override {
    return filter_->Verify(ctx, scope);
  }
  Status Verify(const Context& ctx, const filter::EgressScope& scope) override {
    return filter_->Verify(ctx, scope);
  }

 private:
  std::shared_ptr<ManagedWFPFilter> filter_;
};

}  // namespace

// The wrapper shares ownership, so the session and its rules are not lost when the caller lets go
// of its own pointer.
std::shared_ptr<ManagedTrafficFilter> promotedTrafficFilter(
    std::shared_ptr<ManagedWFPFilter> filter) {
  return std::make_shared<PromotedTrafficFilter>(std::move(filter));
}

}  // namespace vantora::networkhost::egress
