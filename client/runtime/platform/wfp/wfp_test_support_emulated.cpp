// The test-only views of the emulated engine: its dump, the effective-weight knob and the
// classifier of connect attempts.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/platform/wfp/wfp_state_emulated.h"

namespace vantora::platform::wfp_test {
namespace {

using wfp_internal::EngineState;

// Numeric fields go through WfpNumberMatches. Address, app id and user id know only equality:
// kNotEqual inverts the result, and every other match kind is treated as equal.
bool Matches(const WfpCondition& c, const WfpConnectAttempt& a,
             const std::vector<uint8_t>& app_id) {
  auto number = [&](uint64_t actual) { return WfpNumberMatches(c, actual); };
  switch (c.field) {
    case WfpField::kFlags:
      return number(a.loopback ? kWfpConditionFlagIsLoopback : 0);
    case WfpField::kRemoteAddress: {
      // A condition without an address contains nothing, so under kNotEqual it matches every
      // attempt.
      const bool inside = c.address && c.address->Contains(a.remote);
      return c.match == WfpMatch::kNotEqual ? !inside : inside;
    }
    case WfpField::kRemotePort:
      return number(a.remote_port);
    case WfpField::kLocalPort:
      return number(a.local_port);
    case WfpField::kProtocol:
      return number(a.protocol);
    case WfpField::kAppId: {
      // An attempt without an app id equals no condition, not even one with an empty blob. The
      // user id below follows the same rule.
      const bool same = !app_id.empty() && app_id == c.blob;
      return c.match == WfpMatch::kNotEqual ? !same : same;
    }
    case WfpField::kUserId: {
      const bool same = !a.user_sddl.empty() && a.user_sddl == c.sddl;
      return c.match == WfpMatch::kNotEqual ? !same : same;
    }
    case WfpField::kLocalInterface:
      return number(a.local_luid);
    case WfpField::kNextHopInterface:
      return number(a.next_hop_luid);
  }
  return false;
}

// Conditions on one field are alternatives (OR); different fields must all match (AND), as the
// engine combines them.
bool FilterMatches(const WfpFilter& f, const WfpConnectAttempt& a,
                   const std::vector<uint8_t>& app_id) {
  // Holds one result per field. For example, remote port conditions 80 and 443 plus a protocol
  // condition pass for port 443 only if the protocol matches too. A filter without conditions
  // leaves the map empty, and all_of is then true, so it matches everything.
  std::map<WfpField, bool> fields;
  for (const WfpCondition& c : f.conditions) {
    bool& any = fields.try_emplace(c.field, false).first->second;
    any = any || Matches(c, a, app_id);
  }
  return std::all_of(fields.begin(), fields.end(), [](const auto& e) { return e.second; });
}

}  // namespace

// Ranges include both ends. With actual 1 and value 3, ALL_SET fails (1 & 3 is 1, not 3) while
// ANY_SET holds. A value of 0 makes ALL_SET and NONE_SET true and ANY_SET false for any input.
bool WfpNumberMatches(const WfpCondition& c, uint64_t actual) {
  switch (c.match) {
    case WfpMatch::kEqual:
      return actual == c.value;
    case WfpMatch::kNotEqual:
      return actual != c.value;
    case WfpMatch::kRange:
      return actual >= c.value && actual <= c.range_high;
    case WfpMatch::kFlagsAllSet:
      return (actual & c.value) == c.value;
    case WfpMatch::kFlagsAnySet:
      return (actual & c.value) != 0;
    case WfpMatch::kFlagsNoneSet:
      return (actual & c.value) == 0;
  }
  return false;
}

// Copies only the objects and drops their session tags, then sorts them so that two dumps compare
// equal regardless of stored order.
Result<WfpDump> DumpWfp() {
  Result<EngineState> state = wfp_internal::LoadState();
  if (!state) return state.error();
  WfpDump dump;
  for (const auto& p : state->providers) dump.providers.push_back(p.object);
  for (const auto& s : state->sublayers) dump.sublayers.push_back(s.object);
  for (const auto& f : state->filters) dump.filters.push_back(f.object);
  auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
  std::sort(dump.providers.begin(), dump.providers.end(), by_key);
  std::sort(dump.sublayers.begin(), dump.sublayers.end(), by_key);
  std::sort(dump.filters.begin(), dump.filters.end(),
            [](const WfpFilter& a, const WfpFilter& b) { return a.id < b.id; });
  return dump;
}

nlohmann::json WfpDumpJson(const WfpDump& dump) {
  // The arrays are created up front, so a kind with no objects still appears as an empty list.
  nlohmann::json out = {{"providers", nlohmann::json::array()},
                        {"sublayers", nlohmann::json::array()},
                        {"filters", nlohmann::json::array()}};
  for (const auto& p : dump.providers) out["providers"].push_back(wfp_internal::ProviderJson(p));
  for (const auto& s : dump.sublayers) out["sublayers"].push_back(wfp_internal::SublayerJson(s));
  for (const auto& f : dump.filters) out["filters"].push_back(wfp_internal::FilterJson(f));
  return out;
}

Status SetWfpEffectiveWeight(const WfpGuid& key, uint64_t effective) {
  return UpdateTable(wfp_internal::StorePath(), [&](nlohmann::json& table) -> Status {
    // Decodes the table handed in by UpdateTable, so the edit applies to the same copy that is
    // written back. The table is assigned only when the key is found.
    Result<EngineState> state = wfp_internal::FromJson(table);
    if (!state) return state.error();
    for (auto& f : state->filters) {
      if (f.object.key == key) {
        f.object.effective_weight = effective;
        table = wfp_internal::ToJson(*state);
        return OkStatus();
      }
    }
    return Error::Win(kFwpFilterNotFound, "wfp filter " + WfpGuidText(key) + " not found");
  });
}

Result<WfpVerdict> ClassifyWfp(const WfpConnectAttempt& attempt) {
  Result<EngineState> state = wfp_internal::LoadState();
  if (!state) return state.error();
  std::vector<uint8_t> app_id;
  // WfpAppIdFromFileName refuses an empty path, so an attempt without an app skips it and keeps an
  // empty id.
  if (!attempt.app_path.empty()) {
    Result<std::vector<uint8_t>> id = WfpAppIdFromFileName(attempt.app_path);
    if (!id) return id.error();
    app_id = std::move(*id);
  }
  // Sublayer weights; the zero key is the engine's default sublayer, the lightest.
  std::map<WfpGuid, uint16_t> weights;
  for (const auto& s : state->sublayers) weights[s.object.key] = s.object.weight;
  std::map<WfpGuid, const WfpFilter*> best;  // per sublayer: the heaviest matching filter
  for (const auto& stored : state->filters) {
    const WfpFilter& f = stored.object;
    if (f.layer != attempt.layer || (f.flags & kWfpFlagDisabled) != 0) continue;
    // Filters with any other action are left out here, so they cannot take a sublayer's slot from
    // a permit or block.
    if (f.action != kWfpActionPermit && f.action != kWfpActionBlock) continue;
    if (!FilterMatches(f, attempt, app_id)) continue;
    // A new sublayer starts with a null slot, which the first matching filter always fills. The
    // pointers refer into state->filters, which must stay unchanged while they are used. On equal
    // effective weight the lower id wins.
    const WfpFilter*& slot = best[f.sublayer];
    if (slot == nullptr || f.effective_weight > slot->effective_weight ||
        (f.effective_weight == slot->effective_weight && f.id < slot->id)) {
      slot = &f;
    }
  }
  std::vector<std::pair<uint16_t, const WfpFilter*>> order;
  for (const auto& [sublayer, filter] : best) {
    auto it = weights.find(sublayer);
    order.emplace_back(it == weights.end() ? 0 : it->second, filter);
  }
  // Heaviest sublayer first. Sublayers of equal weight keep the key order they had in the map, so
  // the verdict is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Only a block writes `permitted`, so a permit, or no match at all, returns the value the
  // verdict starts with.
  WfpVerdict verdict;
  for (const auto& [weight, filter] : order) {
    if (filter->action == kWfpActionBlock) {
      verdict.permitted = false;
      verdict.deciding = *filter;
      return verdict;
    }
    // A permit without the clear-action-right flag is only provisional: the first one is
    // remembered, but the walk goes on. A soft permit at weight 65535 followed by a block at 4096
    // ends blocked, with the block deciding. A permit with the flag replaces the remembered one
    // and ends the walk.
    if (!verdict.deciding) verdict.deciding = *filter;
    if ((filter->flags & kWfpFlagClearActionRight) != 0) {
      verdict.deciding = *filter;
      return verdict;
    }
  }
  return verdict;
}

}  // namespace vantora::platform::wfp_test
