// Filter enumeration with the weight each filter was added with (its configured weight), so an
// installed rule compares field by field with the rule that was meant to be installed. Filters
// are fetched a page at a time; an enumeration returns everything or an error, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::filter {

inline constexpr uint32_t kRulePageSize = 100;
inline constexpr size_t kMaxConfiguredRules = 16384;

inline const Error ErrWfpProviderRequired{"wfp provider required"};
inline const Error ErrConfiguredEnumerationBounds{"wfp configured enumeration bounds"};
inline const Error ErrRequestedWeightMissing{"wfp requested weight missing"};
inline const Error ErrConfiguredEnumerationLimit{"wfp configured enumeration limit"};

// Every filter of every layer. `weight` of each record is the requested 64-bit weight; a filter
// requested with an empty or 8-bit weight reports its effective weight as a 64-bit weight. A
// requested 64-bit weight without a value fails with ErrRequestedWeightMissing; more than
// kMaxConfiguredRules filters with ErrConfiguredEnumerationLimit.
Result<std::vector<platform::WfpFilter>> ConfiguredRules(platform::WfpSession* session);

// The same for the filters of one provider in one layer. A zero provider or layer key fails with
// ErrWfpProviderRequired before the session is touched.
Result<std::vector<platform::WfpFilter>> ConfiguredRulesForProviderLayer(
    platform::WfpSession* session, const platform::WfpGuid& provider,
    const platform::WfpGuid& layer);

// The page loop of the configured enumeration over an open listing: pages of kRulePageSize until
// an empty one, every record with its configured weight. Exposed for callers that hold a listing
// of their own making.
Result<std::vector<platform::WfpFilter>> ReadConfiguredPages(platform::WfpFilterEnum& listing);

// The plain listing: every filter with its effective weight in `weight`, as the engine decides.
Result<std::vector<platform::WfpFilter>> EffectiveRules(platform::WfpSession* session);

}  // namespace vantora::networkhost::filter
