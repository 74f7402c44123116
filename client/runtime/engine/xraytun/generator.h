// Turns the Xray configuration of a subscription into one that runs Xray as a TUN VPN: a TUN
// inbound, guaranteed direct/block outbounds, IPv6 blocking and the bypass rules. Pure: it
// repairs rather than refuses and reports every removal as a warning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// Sentinels; failures of the reading steps wrap ErrInvalidProfile ("invalid_profile_json: ...").
extern const Error ErrEmptyProfile;    // "empty_profile_payload"
extern const Error ErrInvalidProfile;  // "invalid_profile_json"

struct XrayTunGeneration {
  std::string text;                   // empty on failure
  std::vector<std::string> warnings;  // of this run, also on failure
  Status status;
};

// `opts` may be null (defaults). When given, the run's warnings are appended to its Warnings.
XrayTunGeneration GenerateXrayTunConfigWithWarnings(std::string_view profileJSON,
                                                    XrayTunOptions* opts);
Result<std::string> GenerateXrayTunConfig(std::string_view profileJSON, XrayTunOptions* opts);
// Config{"xray", generated text}.
Result<Config> CompileXrayTun(std::string_view profileJSON, XrayTunOptions* opts);
// Works on a copy of `opts` (defaults when null) with `excludeRoutes` appended to its
// ExcludeRoutes; the caller's record is never changed.
Result<Config> CompileSubscriptionTun(std::string_view profileJSON,
                                      const std::vector<std::string>& excludeRoutes,
                                      const XrayTunOptions* opts);

}  // namespace vantora::engine
