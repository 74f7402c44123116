/*
 * Turns a crash guard record into the filtering platform objects it stands for: a provider, a
 * sublayer and four rules that permit loopback connects and block the others, over IPv4 and IPv6.
 * The keys and the tag come from the record, so the same record gives the same objects each time.
 * The provider and sublayer are filled first because the rules copy from them. equalCrashGuardRule
 * compares two rules while ignoring the engine's computed weight.
 */
#include "client/runtime/networkhost/crashguard/policy.h"

#include <optional>

#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::crashguard {

using platform::WfpFilter;
using platform::WfpGuid;

namespace {

std::optional<WfpGuid> KeyOf(const std::string& text) {
  // Records hold keys without braces and the parser is given them with braces; text it cannot read
  // gives no value.
  return platform::ParseWfpGuid("{" + text + "}");
}

// Reads the provider and sublayer from `policy`, so both must be complete before the first call.
WfpFilter Rule(const WfpGuid& key, const WfpGuid& layer, bool loopback, uint32_t persistent,
               const CrashGuardPolicy& policy) {
  WfpFilter rule;
  rule.key = key;
  rule.layer = layer;
  rule.sublayer = policy.sublayer.key;
  rule.provider = policy.provider.key;
  rule.provider_data = policy.provider.data;
  if (loopback) {
    rule.name = std::string(kLoopbackRuleName);
    rule.action = platform::kWfpActionPermit;
    // Both kinds of rule share one sublayer, where the heavier filter is tried first, so this
    // weight must exceed the deny weight or local connects would be blocked.
    rule.weight = platform::WfpWeight::Uint64(kLoopbackRuleWeight);
    platform::WfpCondition loopback_flag;
    loopback_flag.field = platform::WfpField::kFlags;
    loopback_flag.match = platform::WfpMatch::kFlagsAllSet;
    loopback_flag.value = platform::kWfpConditionFlagIsLoopback;
    // Without this condition the rule would permit every connect at its layer. The deny rule has
    // none and so matches them all.
    rule.conditions = {loopback_flag};
    rule.flags = persistent;
  } else {
    rule.name = std::string(kDenyRuleName);
    rule.action = platform::kWfpActionBlock;
    rule.weight = platform::WfpWeight::Uint64(kDenyRuleWeight);
    // Clearing the action right keeps filters in lower sublayers from overriding the block.
    rule.flags = persistent | platform::kWfpFlagClearActionRight;
  }
  return rule;
}

}  // namespace

std::vector<uint8_t> CrashGuardTag(std::string_view id) {
  std::vector<uint8_t> tag(kCrashGuardTagPrefix.begin(), kCrashGuardTagPrefix.end());
  // The id follows the prefix directly, with no separator or terminator.
  tag.insert(tag.end(), id.begin(), id.end());
  return tag;
}

Result<CrashGuardPolicy> compileCrashGuardPolicyWithPersistence(const CrashGuardRecord& record,
                                                                bool persistent) {
  if (Status s = validateCrashGuardRecord(record); !s) return s.error();
  auto provider = KeyOf(record.provider);
  auto sublayer = KeyOf(record.sublayer);
  std::array<std::optional<WfpGuid>, 4> rules;
  for (size_t i = 0; i < rules.size(); ++i) rules[i] = KeyOf(record.rules[i]);
  if (!provider || !sublayer) return journal::ErrRecoveryInvalid;
  for (const auto& rule : rules) {
    if (!rule) return journal::ErrRecoveryInvalid;
  }
  // One flag serves the provider, the sublayer and the rules, since the platform refuses a
  // persistent object tied to a provider that is not persistent.
  const uint32_t flag = persistent ? platform::kWfpFlagPersistent : 0;
  CrashGuardPolicy policy;
  policy.provider.key = *provider;
  policy.provider.name = std::string(kCrashGuardObjectName);
  policy.provider.flags = flag;
  policy.provider.data = CrashGuardTag(record.id);
  policy.sublayer.key = *sublayer;
  policy.sublayer.name = std::string(kCrashGuardObjectName);
  policy.sublayer.flags = flag;
  policy.sublayer.provider = *provider;
  policy.sublayer.data = policy.provider.data;
  policy.sublayer.weight = kCrashGuardSublayerWeight;
  // A key's position in the record fixes its role: 0 and 1 permit loopback on IPv4 and IPv6, 2 and
  // 3 block on IPv4 and IPv6. Reordering them would change what existing records mean.
  policy.rules[0] = Rule(*rules[0], platform::kWfpLayerAleAuthConnectV4, true, flag, policy);
  policy.rules[1] = Rule(*rules[1], platform::kWfpLayerAleAuthConnectV6, true, flag, policy);
  policy.rules[2] = Rule(*rules[2], platform::kWfpLayerAleAuthConnectV4, false, flag, policy);
  policy.rules[3] = Rule(*rules[3], platform::kWfpLayerAleAuthConnectV6, false, flag, policy);
  return policy;
}

Result<CrashGuardPolicy> compileCrashGuardPolicy(const CrashGuardRecord& record) {
  return compileCrashGuardPolicyWithPersistence(record, true);
}

bool equalCrashGuardRule(const WfpFilter& a, const WfpFilter& b) {
  // The engine's effective weight is an output: the rule readers put the weight they stand for
  // (effective or configured) into `weight`, which is what is compared.
  WfpFilter left = a;
  WfpFilter right = b;
  // Zeroed in copies, so the caller's filters keep their values. Rules that differ only here are
  // equal, while a different `weight` still makes them unequal.
  left.effective_weight = 0;
  right.effective_weight = 0;
  return left == right;
}

}  // namespace vantora::networkhost::crashguard
