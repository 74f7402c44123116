// Test-only views of the emulated filtering platform: a dump of every object the engine holds
// (persistent and live dynamic ones), the effective-weight knob, and a classifier that says which
// filter decides a connect attempt, so a test can prove what a policy blocks and permits.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::platform::wfp_test {

// Every committed object, persistent and dynamic (of live owners), each list sorted by key
// (filters by id).
struct WfpDump {
  std::vector<WfpProvider> providers;
  std::vector<WfpSublayer> sublayers;
  std::vector<WfpFilter> filters;

  friend bool operator==(const WfpDump&, const WfpDump&) = default;
};
Result<WfpDump> DumpWfp();
// {"providers": [...], "sublayers": [...], "filters": [...]} as the store keeps them.
nlohmann::json WfpDumpJson(const WfpDump& dump);

// Makes the engine report `effective` as the effective weight of the filter `key` from now on,
// whatever weight was requested.
Status SetWfpEffectiveWeight(const WfpGuid& key, uint64_t effective);

// One outbound connect attempt as the ALE connect layer sees it.
struct WfpConnectAttempt {
  WfpGuid layer = kWfpLayerAleAuthConnectV4;
  std::string app_path;  // empty: no app id (a kernel-mode caller)
  ProcessId pid = 0;     // informational; the app id comes from `app_path`
  netaddr::Address remote;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  uint8_t protocol = 6;
  bool loopback = false;  // sets kWfpConditionFlagIsLoopback
  std::string user_sddl;  // compared with user id conditions
  uint64_t local_luid = 0;
  uint64_t next_hop_luid = 0;
};

struct WfpVerdict {
  bool permitted = true;  // no matching filter: the layer permits
  // The filter whose action stands: per sublayer (highest weight first) the highest-weight
  // matching enabled filter. A block ends the walk (it overrides a soft permit of a heavier
  // sublayer), a hard permit (kWfpFlagClearActionRight) ends it too, a soft permit carries on
  // and stands when no lighter sublayer blocks.
  std::optional<WfpFilter> deciding;
};

Result<WfpVerdict> ClassifyWfp(const WfpConnectAttempt& attempt);

// How the classifier matches a numeric condition (flags, ports, protocol, interfaces) against
// the attempt's value, for views of the filters that must decide as it does.
bool WfpNumberMatches(const WfpCondition& condition, uint64_t actual);

}  // namespace vantora::platform::wfp_test
