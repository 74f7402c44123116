/*
 * Decides whether a foreign filter could settle an outbound connection ahead of the guard's
 * sublayer. CheckPrioritySafety indexes the listed sublayers by key, then walks the filters in the
 * order given, drops those that the local predicates or the weight comparison rule out, and
 * returns the first one left. A filter whose sublayer weight cannot be established counts as
 * competing, so doubt ends in a conflict. Nothing is kept between calls.
 */
#include "client/runtime/networkhost/filter/priority.h"

#include <fmt/format.h>

#include <map>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/strings/ascii.h"

namespace vantora::networkhost::filter {
namespace {

using platform::kWfpActionBlock;
using platform::kWfpActionCalloutInspection;
using platform::kWfpActionCalloutTerminating;
using platform::kWfpActionCalloutUnknown;
using platform::kWfpActionPermit;
using platform::kWfpConditionFlagIsLoopback;
using platform::kWfpFlagClearActionRight;
using platform::kWfpFlagDisabled;
using platform::kWfpLayerAleAuthConnectV4;
using platform::kWfpLayerAleAuthConnectV6;
using platform::kWfpLayerAleAuthRecvAcceptV4;
using platform::kWfpLayerAleAuthRecvAcceptV6;
using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;
using platform::WfpSublayer;

// What the listing said about one sublayer key. The weight is usable only while duplicated is
// false.
struct SublayerWeight {
  uint16_t weight = 0;
  bool duplicated = false;
};

bool OnConnectLayer(const WfpFilter& filter) {
  return filter.layer == kWfpLayerAleAuthConnectV4 || filter.layer == kWfpLayerAleAuthConnectV6;
}

// Blocks, soft permits and inspecting callouts never decide before the guard's block.
bool CanOverride(const WfpFilter& filter) {
  switch (filter.action) {
    case kWfpActionBlock:
    case kWfpActionCalloutInspection:
      return false;
    case kWfpActionPermit:
      return (filter.flags & kWfpFlagClearActionRight) != 0;
    // Terminating and unknown callouts land here, and so does an action value not named above: it
    // is assumed able to override.
    default:
      return true;
  }
}

// A filter that only ever matches loopback traffic: every flags condition requires the loopback
// bit with ALL_SET. ANY_SET with other bits could match a non-loopback connection.
bool LoopbackOnly(const WfpFilter& filter) {
  // Stays false without a flags condition, so a filter with no conditions, which matches all
  // traffic, is not taken for loopback-only.
  bool any = false;
  for (const WfpCondition& condition : filter.conditions) {
    // WFP combines conditions on different fields with AND, so other fields only narrow the match.
    // Conditions on the same field combine with OR, which is why one flags condition without the
    // loopback bit is enough to fail.
    if (condition.field != WfpField::kFlags) continue;
    if (condition.match != WfpMatch::kFlagsAllSet || condition.value > 0xFFFFFFFFu ||
        (condition.value & kWfpConditionFlagIsLoopback) == 0) {
      return false;
    }
    any = true;
  }
  return any;
}

}  // namespace

std::string WfpTextKey(const WfpGuid& guid) {
  if (guid == kWfpLayerAleAuthConnectV4) return "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
  if (guid == kWfpLayerAleAuthConnectV6) return "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
  if (guid == kWfpLayerAleAuthRecvAcceptV4) return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4";
  if (guid == kWfpLayerAleAuthRecvAcceptV6) return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6";
  return "{" + strings::AsciiUpper(platform::WfpGuidText(guid)) + "}";
}

Result<std::optional<PriorityConflict>> CheckPrioritySafety(
    const std::optional<WfpSublayer>& own, const std::vector<WfpSublayer>& sublayers,
    const std::vector<WfpFilter>& filters) {
  // Without an own sublayer there is no weight to compare with, so this is an error and not "no
  // conflict".
  if (!own) return journal::ErrRecoveryInvalid;
  std::map<WfpGuid, SublayerWeight> weights;
  for (const WfpSublayer& sublayer : sublayers) {
    // try_emplace keeps the entry of a repeated key, which is then marked. The later weight
    // overwrites the earlier one, but the mark stops it from being used.
    auto [it, inserted] = weights.try_emplace(sublayer.key);
    if (!inserted) it->second.duplicated = true;
    it->second.weight = sublayer.weight;
  }
  for (const WfpFilter& filter : filters) {
    if ((filter.flags & kWfpFlagDisabled) != 0 || filter.sublayer == own->key ||
        !OnConnectLayer(filter) || !CanOverride(filter) || LoopbackOnly(filter)) {
      continue;
    }
    auto it = weights.find(filter.sublayer);
    // Only a strictly lower weight is passed over: against an own weight of 65535, 65534 is
    // skipped and 65535 competes. An unlisted or duplicated sublayer falls through to the
    // conflict.
    if (it != weights.end() && !it->second.duplicated && it->second.weight < own->weight) {
      continue;
    }
    return std::optional<PriorityConflict>(PriorityConflict{
        Error::Wrap(
            "", ErrVuruPriorityConflict,
            fmt::format(": layer={} rule={}", WfpTextKey(filter.layer), WfpTextKey(filter.key))),
        filter.sublayer});
  }
  // A successful result around an empty optional: the check ran and found nothing, which callers
  // must tell apart from an error.
  return std::optional<PriorityConflict>();
}

}  // namespace vantora::networkhost::filter
