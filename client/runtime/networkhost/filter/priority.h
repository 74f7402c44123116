// Finds another product's filter that would outrank the crash guard on the ALE connect layers: a
// hard permit or a terminating or unknown callout in a sublayer of equal or higher weight, or in
// a sublayer the enumeration does not identify.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::filter {

// "traffic_filter_competing_priority": another filter decides before the guard.
inline const Error ErrVuruPriorityConflict{"traffic_filter_competing_priority"};

// The text key of a GUID: a symbolic name for a well-known layer, else the braced upper-case
// registry form. The failure text and the coexistence report share it.
std::string WfpTextKey(const platform::WfpGuid& guid);

// A competing filter: "traffic_filter_competing_priority: layer=<key> rule=<key>" and the
// sublayer that holds it.
struct PriorityConflict {
  Error error;
  platform::WfpGuid sublayer{};
};

// The first competing filter in enumeration order; nothing when none competes. No own sublayer
// gives ErrRecoveryInvalid.
Result<std::optional<PriorityConflict>> CheckPrioritySafety(
    const std::optional<platform::WfpSublayer>& own,
    const std::vector<platform::WfpSublayer>& sublayers,
    const std::vector<platform::WfpFilter>& filters);

}  // namespace vantora::networkhost::filter
