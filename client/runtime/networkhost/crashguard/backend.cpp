/*
 * Installs, inspects, retires and wipes crash guards in the filtering platform, handing the work
 * of each operation to withGuardTransaction as a callback. Install and retire compile the record
 * into a policy first, then inspect the store before and after their changes inside one
 * transaction, so an unexpected end state becomes an error and undoes them. Counting and wiping
 * need no record: they list the store and pick objects by name, data or the object they belong to.
 * A wipe tries one transaction, then a read-only listing, and if either fails goes on to direct
 * deletes.
 */
#include "client/runtime/networkhost/crashguard/backend.h"

#include <algorithm>
#include <set>
#include <vector>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/transaction.h"

namespace vantora::networkhost::crashguard {

Status withGuardTransaction(const Context& ctx, bool read_only,
                            const std::function<Status(platform::WfpSession&)>& work) {
  platform::WfpSessionOptions options;
  options.name = std::string(kGuardTransactionSession);
  // The platform removes a dynamic session's objects when the session ends, and the guard has to
  // outlive the process that installed it.
  options.dynamic = false;
  options.txn_wait = std::chrono::milliseconds(3000);
  // The wait runs on the context's clock, so a manual clock can drive it: advanced by 2,999 ms the
  // caller is still waiting, and 1 ms more ends the wait.
  options.clock = &ctx.clock();
  return filter::RunTransactionSession(ctx, options, read_only, work);
}

namespace {

using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpSession;

// The view borrows the vector's bytes, so it must not outlive the vector or a change to it. The
// length travels with it, so the data needs no terminating zero.
std::string_view AsText(const std::vector<uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Either sign is enough, the exact name or the tag at the start of the data, so a guard is
// recognised without its record. Unlike MentionsProduct, the letter case has to match.
bool IsGuardProvider(const platform::WfpProvider& provider) {
  return provider.name == kCrashGuardObjectName ||
         AsText(provider.data).starts_with(kCrashGuardTagPrefix);
}

// Names or provider data that mention the product, in any letter case.
bool MentionsProduct(std::string_view name, const std::vector<uint8_t>& data) {
  // Has to stay in lower case, because only the searched text is lowered: "BUILT BY VANTORA"
  // becomes "built by vantora" and then matches.
  constexpr std::string_view kWord = "vantora";
  return strings::AsciiLower(name).find(kWord) != std::string::npos ||
         strings::AsciiLower(AsText(data)).find(kWord) != std::string::npos;
}

// Passes an inspection's own error on and turns any state other than the wanted one into an
// unconfirmed error. Returned from inside a transaction, either one aborts it.
Status Expect(const Result<CrashGuardInventory>& inventory, std::string_view want) {
  if (!inventory) return inventory.error();
  if (*inventory != want) return ErrTrafficFilterUnconfirmed;
  return OkStatus();
}

class NativeCrashGuardBackend final : public CrashGuardBackend {
 public:
  Result<CrashGuardInventory> Inspect(const Context& ctx, const CrashGuardRecord& record) override {
    // The callback can return only a Status, so the inventory leaves through this captured
    // variable and is handed out only if the whole transaction succeeded.
    CrashGuardInventory inventory;
    Status s = withGuardTransaction(ctx, true, [&](WfpSession& session) -> Status {
      auto found = inspectCrashGuardPolicy(ctx, &session, record);
      if (!found) return found.error();
      inventory = std::move(*found);
      return OkStatus();
    });
    if (!s) return s.error();
    return inventory;
  }

  Status InstallAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    // Compiled before a session is opened, so a record that yields no policy fails without
    // touching the store.
    auto policy = compileCrashGuardPolicy(record);
    if (!policy) return policy.error();
    return withGuardTransaction(ctx, false, [&](WfpSession& session) -> Status {
      auto providers = session.ListProviders();
      if (!providers) return providers.error();
      // A guard made from any record blocks the install, not just one from this record; the
      // inspection that follows is given this record alone.
      if (std::ranges::any_of(*providers, IsGuardProvider)) return ErrTrafficFilterUnconfirmed;
      if (Status s = Expect(inspectCrashGuardPolicy(ctx, &session, record), kInventoryAbsent); !s) {
        return s;
      }
      // Provider, sublayer, rules: each refers to the one before it, and the platform rejects a
      // reference to an object that does not exist yet.
      if (Status s = session.AddProvider(policy->provider); !s) return s;
      if (Status s = session.AddSublayer(policy->sublayer); !s) return s;
      for (const WfpFilter& rule : policy->rules) {
        // A cancelled context stops the install between two rules; the abort then takes back the
        // provider, the sublayer and the rules already added.
        if (Status s = ctx.Check(); !s) return s;
        if (auto added = session.AddFilter(rule); !added) return added.error();
      }
      // Checked before the commit, so a guard that does not read back as complete is never
      // committed.
      return Expect(inspectCrashGuardConfiguredPolicyWithOverlay(ctx, &session, record, {}),
                    kInventoryComplete);
    });
  }

  Status RetireAtomic(const Context& ctx, const CrashGuardRecord& record) override {
    auto policy = compileCrashGuardPolicy(record);
    if (!policy) return policy.error();
    return withGuardTransaction(ctx, false, [&](WfpSession& session) -> Status {
      auto before = inspectCrashGuardPolicy(ctx, &session, record);
      if (!before) return before.error();
      if (*before == kInventoryConflict) return ErrTrafficFilterUnconfirmed;
      // Nothing to remove counts as success, so a retire can be repeated.
      if (*before == kInventoryAbsent) return OkStatus();
      std::set<WfpGuid> rule_keys;
      for (const WfpFilter& rule : policy->rules) rule_keys.insert(rule.key);
      // Deletes go in the reverse order of the adds, since the platform refuses to delete a
      // sublayer or provider still in use. Walking the listing instead of the policy skips objects
      // that are already gone: with two of four rules left, two deletes are made and neither fails
      // for a missing rule.
      auto rules = filter::EffectiveRules(&session);
      if (!rules) return rules.error();
      for (const WfpFilter& rule : *rules) {
        if (!rule_keys.contains(rule.key)) continue;
        if (Status s = session.DeleteFilter(rule.key); !s) return s;
      }
      auto sublayers = session.ListSublayers();
      if (!sublayers) return sublayers.error();
      for (const platform::WfpSublayer& sublayer : *sublayers) {
        if (sublayer.key != policy->sublayer.key) continue;
        if (Status s = session.DeleteSublayer(sublayer.key); !s) return s;
      }
      auto providers = session.ListProviders();
      if (!providers) return providers.error();
      for (const platform::WfpProvider& provider : *providers) {
        if (provider.key != policy->provider.key) continue;
        if (Status s = session.DeleteProvider(provider.key); !s) return s;
      }
      return Expect(inspectCrashGuardPolicy(ctx, &session, record), kInventoryAbsent);
    });
  }
};

// The product's objects in the store: providers that are a guard's or mention the product,
// sublayers of those providers or that mention it, and rules in any of them or that mention it.
struct ProductObjects {
  std::set<WfpGuid> providers;
  std::set<WfpGuid> sublayers;
  std::vector<WfpGuid> rules;

  size_t Count() const { return providers.size() + sublayers.size() + rules.size(); }
};

// The order of the listings matters: sublayers are matched against the providers found, and rules
// against both. A rule with a foreign name is therefore still found through its sublayer, even if
// that sublayer is known only by its data.
Result<ProductObjects> ListProductObjects(WfpSession& session) {
  ProductObjects found;
  auto providers = session.ListProviders();
  if (!providers) return providers.error();
  for (const platform::WfpProvider& provider : *providers) {
    if (IsGuardProvider(provider) || MentionsProduct(provider.name, provider.data)) {
      found.providers.insert(provider.key);
    }
  }
  auto sublayers = session.ListSublayers();
  if (!sublayers) return sublayers.error();
  for (const platform::WfpSublayer& sublayer : *sublayers) {
    if ((sublayer.provider && found.providers.contains(*sublayer.provider)) ||
        MentionsProduct(sublayer.name, sublayer.data)) {
      found.sublayers.insert(sublayer.key);
    }
  }
  auto rules = filter::EffectiveRules(&session);
  if (!rules) return rules.error();
  for (const WfpFilter& rule : *rules) {
    if ((rule.provider && found.providers.contains(*rule.provider)) ||
        found.sublayers.contains(rule.sublayer) || MentionsProduct(rule.name, rule.provider_data)) {
      found.rules.push_back(rule.key);
    }
  }
  return found;
}

// Deletes the product's objects inside one transaction and commits what it could delete;
// returns the rules deleted. Whether anything stayed is for a fresh listing to tell.
Status WipeInTransaction(const Context& ctx, size_t& deleted) {
  return withGuardTransaction(ctx, false, [&](WfpSession& session) -> Status {
    auto found = ListProductObjects(session);
    if (!found) return found.error();
    // A failed delete is passed over, not returned, because an error would abort the transaction
    // and bring back everything deleted so far.
    for (const WfpGuid& key : found->rules) {
      if (session.DeleteFilter(key)) ++deleted;
    }
    // What cannot be deleted here is left to the direct pass.
    for (const WfpGuid& key : found->sublayers)
      IgnoreError(session.DeleteSublayer(key));  // best effort
    for (const WfpGuid& key : found->providers)
      IgnoreError(session.DeleteProvider(key));  // best effort
    return OkStatus();
  });
}

// The wrapped error still answers to ErrTrafficFilterUnconfirmed. One undeletable rule keeps its
// sublayer and provider in use, which gives "traffic_filter_unconfirmed: 3 product firewall
// objects remain".
Error ObjectsRemain(size_t left) {
  return Error::Wrap("", ErrTrafficFilterUnconfirmed,
                     ": " + std::to_string(left) + " product firewall objects remain");
}

// A fresh, read-only listing after the transactional pass: none of the product's objects left.
Status ProvenWiped(const Context& ctx) {
  return withGuardTransaction(ctx, true, [&](WfpSession& session) -> Status {
    auto found = ListProductObjects(session);
    if (!found) return found.error();
    if (found->Count() != 0) return ObjectsRemain(found->Count());
    return OkStatus();
  });
}

}  // namespace

std::unique_ptr<CrashGuardBackend> NewNativeCrashGuardBackend() {
  return std::make_unique<NativeCrashGuardBackend>();
}

// Counts guard providers only. A provider that merely mentions the product is left out here,
// although a wipe removes it.
Result<size_t> DiscoverNativeCrashGuards(const Context& ctx) {
  size_t count = 0;
  Status s = withGuardTransaction(ctx, true, [&](WfpSession& session) -> Status {
    auto providers = session.ListProviders();
    if (!providers) return providers.error();
    count = static_cast<size_t>(std::ranges::count_if(*providers, IsGuardProvider));
    return OkStatus();
  });
  if (!s) return s.error();
  return count;
}

Result<size_t> WipeNativeCrashGuards(const Context& ctx) {
  size_t deleted = 0;
  Status pass = WipeInTransaction(ctx, deleted);
  // The pass skips what it cannot delete, so its commit alone proves nothing.
  if (pass) pass = ProvenWiped(ctx);
  if (pass) return deleted;
  platform::WfpSessionOptions options;
  // No transaction is begun in this session, so each delete takes effect by itself and a later
  // failure cannot undo it.
  options.name = std::string(kGuardWiperSession);
  auto opened = WfpSession::Open(options);
  // The caller learns why the first pass failed, not why this session would not open.
  if (!opened) return pass.error();
  WfpSession& session = **opened;
  // A listing that fails only skips its own step; the remaining steps still run, and the last
  // listing decides the result.
  if (auto rules = filter::EffectiveRules(&session)) {
    for (const WfpFilter& rule : *rules) {
      if (MentionsProduct(rule.name, rule.provider_data) && session.DeleteFilter(rule.key)) {
        ++deleted;
      }
    }
  }
  if (auto sublayers = session.ListSublayers()) {
    for (const auto& sublayer : *sublayers) {
      if (MentionsProduct(sublayer.name, sublayer.data)) {
        IgnoreError(session.DeleteSublayer(sublayer.key));  // counted again below
      }
    }
  }
  if (auto providers = session.ListProviders()) {
    for (const auto& provider : *providers) {
      if (MentionsProduct(provider.name, provider.data)) {
        IgnoreError(session.DeleteProvider(provider.key));  // counted again below
      }
    }
  }
  // Success only when a fresh listing proves the product's objects gone.
  auto left = ListProductObjects(session);
  // Closed only after the last listing, which still needs the session. The close error is kept
  // back, because a failed listing or remaining objects matter more to the caller.
  Status closed = session.Close();
  if (!left) return Error::Join(pass.error(), left.error());
  if (left->Count() != 0) return ObjectsRemain(left->Count());
  if (!closed) return closed.error();
  return deleted;
}

}  // namespace vantora::networkhost::crashguard
