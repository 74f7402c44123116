/*
 * Tells how the objects in a filtering session stand to a guard's record by listing providers,
 * sublayers and rules and comparing them with the policy the record compiles to. The outer
 * functions pick a rule reader, then the rule view settles whether the policy is persistent and
 * compiles it, and the expected-policy function compares. An object that is foreign or altered
 * ends the comparison as a conflict at once; one that is missing merely lowers a count, and that
 * count decides between absent, partial and complete at the end.
 */
#include "client/runtime/networkhost/crashguard/inspect.h"

#include <set>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/priority.h"

namespace vantora::networkhost::crashguard {

using journal::ErrRecoveryInvalid;
using platform::WfpFilter;
using platform::WfpGuid;

bool validCrashGuardInventory(std::string_view inventory) {
  return inventory == kInventoryAbsent || inventory == kInventoryComplete ||
         inventory == kInventoryOwnedPartial || inventory == kInventoryConflict;
}

Result<CrashGuardInventory> inspectCrashGuardExpectedPolicy(
    const Context& ctx, platform::WfpSession* session, const CrashGuardPolicy& expected,
    const std::vector<WfpFilter>& overlay, const RuleReader& read_rules, bool priority_check,
    filter::CoexistenceError* coexistence) {
  // A zero key would make the ownership tests below claim objects whose provider or sublayer field
  // is zero.
  if (session == nullptr || platform::IsZeroGuid(expected.provider.key) ||
      platform::IsZeroGuid(expected.sublayer.key) || !read_rules) {
    return ErrRecoveryInvalid;
  }
  if (Status s = ctx.Check(); !s) return s.error();
  const WfpGuid& provider_key = expected.provider.key;
  const WfpGuid& sublayer_key = expected.sublayer.key;
  std::vector<WfpFilter> rules(expected.rules.begin(), expected.rules.end());
  for (const WfpFilter& extra : overlay) {
    const uint32_t lasting = platform::kWfpFlagPersistent | platform::kWfpFlagBootTime;
    if ((extra.flags & lasting) != 0 || extra.provider != provider_key ||
        extra.sublayer != sublayer_key) {
      return ErrRecoveryInvalid;
    }
    // From here an overlay rule counts like a compiled one: if it is not installed, the guard is
    // partial.
    rules.push_back(extra);
  }
  const CrashGuardInventory conflict(kInventoryConflict);
  size_t matched = 0;

  auto providers = session->ListProviders();
  if (!providers) return providers.error();
  bool provider_seen = false;
  for (const platform::WfpProvider& provider : *providers) {
    if (provider.key != provider_key) continue;
    // A matching key is not enough: the whole object is compared, so a provider with another tag
    // or other flags is a conflict.
    if (provider_seen || provider != expected.provider) return conflict;
    provider_seen = true;
    ++matched;
  }

  auto sublayers = session->ListSublayers();
  if (!sublayers) return sublayers.error();
  bool sublayer_seen = false;
  for (const platform::WfpSublayer& sublayer : *sublayers) {
    if (sublayer.key == sublayer_key) {
      if (sublayer_seen || sublayer != expected.sublayer) return conflict;
      sublayer_seen = true;
      ++matched;
    } else if (sublayer.provider == provider_key) {
      return conflict;
    }
  }

  auto installed = read_rules();
  if (!installed) return installed.error();
  std::set<WfpGuid> seen;
  for (const WfpFilter& rule : *installed) {
    const WfpFilter* want = nullptr;
    for (const WfpFilter& candidate : rules) {
      // The loop has no break, so with equal keys the last candidate is compared. The size check
      // at the end still counts both, so such a list cannot read as complete.
      if (candidate.key == rule.key) want = &candidate;
    }
    if (want != nullptr) {
      WfpFilter copy = rule;
      // The engine gives a rule its id when it is added, so the id is dropped before comparing
      // with the compiled rule, which was not installed.
      copy.id = 0;
      if (seen.contains(rule.key) || !equalCrashGuardRule(copy, *want)) return conflict;
      seen.insert(rule.key);
      ++matched;
    } else if (rule.provider == provider_key || rule.sublayer == sublayer_key) {
      return conflict;
    }
  }
  if (Status s = ctx.Check(); !s) return s.error();
  if (matched == 0) return CrashGuardInventory(kInventoryAbsent);
  // Provider and sublayer make 2. With four rules and no overlay a complete guard has 6 matches;
  // one overlay rule raises that to 7, so 6 is then partial.
  if (matched != 2 + rules.size()) return CrashGuardInventory(kInventoryOwnedPartial);
  if (priority_check) {
    auto finding = filter::CheckPrioritySafety(expected.sublayer, *sublayers, *installed);
    if (!finding) return finding.error();
    if (*finding) {
      // Reached by a guard that is otherwise complete. The caller gets an error and not the word
      // conflict, and the report is handed out before returning.
      filter::CoexistenceError report =
          filter::NewCoexistenceError(expected.sublayer, *sublayers, *providers, **finding);
      if (coexistence != nullptr) *coexistence = report;
      return report.error;
    }
  }
  return CrashGuardInventory(kInventoryComplete);
}

Result<CrashGuardInventory> inspectCrashGuardPolicyRuleView(const Context& ctx,
                                                            platform::WfpSession* session,
                                                            const CrashGuardRecord& record,
                                                            const std::vector<WfpFilter>& overlay,
                                                            const RuleReader& read_rules,
                                                            std::optional<bool> persistent) {
  if (session == nullptr) return ErrRecoveryInvalid;
  if (Status s = ctx.Check(); !s) return s.error();
  if (!persistent) {
    // Without a word from the caller, the installed provider says how the guard was made.
    persistent = true;
    // The record holds the key without braces, and the parser is given them. A failed parse or
    // listing leaves the default of true; the inspection lists again and returns its own listing
    // error.
    if (auto key = platform::ParseWfpGuid("{" + record.provider + "}")) {
      if (auto providers = session->ListProviders()) {
        for (const platform::WfpProvider& provider : *providers) {
          if (provider.key == *key) {
            // The flag applies to the whole compiled policy: a provider without it asks for rules
            // without it too, and a mix reads as a conflict.
            persistent = (provider.flags & platform::kWfpFlagPersistent) != 0;
            break;
          }
        }
      }
    }
  }
  auto expected = compileCrashGuardPolicyWithPersistence(record, *persistent);
  if (!expected) return expected.error();
  return inspectCrashGuardExpectedPolicy(ctx, session, *expected, overlay, read_rules);
}

Result<CrashGuardInventory> inspectCrashGuardPolicyWithOverlay(
    const Context& ctx, platform::WfpSession* session, const CrashGuardRecord& record,
    const std::vector<WfpFilter>& overlay, std::optional<bool> persistent) {
  if (session == nullptr) return ErrRecoveryInvalid;
  return inspectCrashGuardPolicyRuleView(
      ctx, session, record, overlay, [session] { return filter::EffectiveRules(session); },
      persistent);
}

Result<CrashGuardInventory> inspectCrashGuardConfiguredPolicyWithOverlay(
    const Context& ctx, platform::WfpSession* session, const CrashGuardRecord& record,
    const std::vector<WfpFilter>& overlay, std::optional<bool> persistent) {
  if (session == nullptr) return ErrRecoveryInvalid;
  return inspectCrashGuardPolicyRuleView(
      ctx, session, record, overlay, [session] { return filter::ConfiguredRules(session); },
      persistent);
}

Result<CrashGuardInventory> inspectCrashGuardPolicy(const Context& ctx,
                                                    platform::WfpSession* session,
                                                    const CrashGuardRecord& record) {
  return inspectCrashGuardPolicyWithOverlay(ctx, session, record, {});
}

}  // namespace vantora::networkhost::crashguard
