/*
 * Lists filters page by page and settles which weight each record carries in `weight`: the one
 * requested or the one the engine works with. The public functions differ in template and weight
 * mode and go through ListRules, which checks the session and opens the listing;
 * ReadConfiguredPages enters at ReadPages with a listing of the caller's. An error at any step
 * discards what was read so far, so a caller never takes a partial list for a full one.
 */
#include "client/runtime/networkhost/filter/configured_rules.h"

#include <memory>
#include <optional>
#include <utility>

#include "client/runtime/networkhost/filter/transaction.h"

namespace vantora::networkhost::filter {
namespace {

using platform::WfpFilter;
using platform::WfpFilterEnum;
using platform::WfpSession;
using platform::WfpWeight;
using platform::WfpWeightType;

// A page as the plain listing reports it: the effective weight in `weight`.
void ToEffective(std::vector<WfpFilter>& page) {
  for (WfpFilter& rule : page) rule.weight = WfpWeight::Uint64(rule.effective_weight);
}

// A page with the configured weights: a requested 64-bit weight replaces the effective one.
Result<std::vector<WfpFilter>> ToConfigured(std::vector<WfpFilter> page) {
  // The requested weights are copied first because ToEffective overwrites the field that holds
  // them.
  std::vector<WfpWeight> requested;
  requested.reserve(page.size());
  for (const WfpFilter& rule : page) requested.push_back(rule.weight);
  ToEffective(page);
  for (size_t i = 0; i < page.size(); ++i) {
    // Empty and 8-bit weights keep the effective value just written; a 64-bit request of 200
    // replaces it, even where the engine reports 9.
    if (requested[i].type != WfpWeightType::kUint64) continue;
    if (!requested[i].value) return ErrRequestedWeightMissing;
    page[i].weight = WfpWeight::Uint64(*requested[i].value);
  }
  return page;
}

Result<std::vector<WfpFilter>> ReadPages(WfpFilterEnum& listing, bool configured) {
  std::vector<WfpFilter> rules;
  for (;;) {
    Result<std::vector<WfpFilter>> page = listing.Next(kRulePageSize);
    if (!page) return page.error();
    // Only an empty page ends the listing; a short one may be followed by more.
    if (page->empty()) return rules;
    // Checked before the page is converted or stored, so an oversized page costs no further work.
    if (page->size() > kRulePageSize) return ErrConfiguredEnumerationBounds;
    if (configured) {
      Result<std::vector<WfpFilter>> converted = ToConfigured(std::move(*page));
      if (!converted) return converted.error();
      *page = std::move(*converted);
    } else {
      ToEffective(*page);
    }
    // Tested before the insert, so `rules` never grows past the ceiling. Exactly 16384 filters
    // pass; with 16385 in pages of 100, the 164th page brings 16300 + 85 and fails.
    if (rules.size() + page->size() > kMaxConfiguredRules) return ErrConfiguredEnumerationLimit;
    rules.insert(rules.end(), std::make_move_iterator(page->begin()),
                 std::make_move_iterator(page->end()));
  }
}

Result<std::vector<WfpFilter>> ListRules(
    WfpSession* session, const std::optional<platform::WfpFilterTemplate>& filter_template,
    bool configured) {
  if (Status s = RequireOpenSession(session); !s) return s.error();
  Result<std::unique_ptr<WfpFilterEnum>> listing = session->CreateFilterEnum(filter_template);
  if (!listing) return listing.error();
  // The listing is released when it goes out of scope, on every way out.
  return ReadPages(**listing, configured);
}

}  // namespace

Result<std::vector<WfpFilter>> ReadConfiguredPages(WfpFilterEnum& listing) {
  return ReadPages(listing, true);
}

Result<std::vector<WfpFilter>> ConfiguredRules(WfpSession* session) {
  return ListRules(session, std::nullopt, true);
}

Result<std::vector<WfpFilter>> ConfiguredRulesForProviderLayer(WfpSession* session,
                                                               const platform::WfpGuid& provider,
                                                               const platform::WfpGuid& layer) {
  // A zero key is refused and not read as "any", so a narrowed listing cannot silently widen.
  if (platform::IsZeroGuid(provider) || platform::IsZeroGuid(layer)) {
    return ErrWfpProviderRequired;
  }
  platform::WfpFilterTemplate filter_template;
  filter_template.provider = provider;
  filter_template.layer = layer;
  // With all bits set, WFP's template does not narrow by action, so permit and block filters both
  // match.
  filter_template.action_mask = 0xFFFFFFFF;
  return ListRules(session, filter_template, true);
}

Result<std::vector<WfpFilter>> EffectiveRules(WfpSession* session) {
  return ListRules(session, std::nullopt, false);
}

}  // namespace vantora::networkhost::filter
