// The engine's own filtering objects: the sublayer "Xray TUN" and its thirteen known filters that
// an Xray core in TUN mode installs for its executable. Finds exactly those of this installation's
// engine (by the application identifier of its executable), removes them or proves them gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruXraySublayerName = "Xray TUN";
inline constexpr std::string_view kVuruFirewallSessionName = "Vantora vuru recovery";

// The view of a filter engine session the cleanup uses.
class vuruFirewall {
 public:
  virtual ~vuruFirewall() = default;
  // Every filter with its configured weight.
  virtual Result<std::vector<platform::WfpFilter>> ConfiguredRules() = 0;
  virtual Status DeleteRule(const platform::WfpGuid& key) = 0;
  virtual Status DeleteSublayer(const platform::WfpGuid& key) = 0;
  virtual Result<std::vector<platform::WfpSublayer>> Sublayers() = 0;
};

// The objects that provably belong to the engine.
struct vuruOwnedObjects {
  std::vector<platform::WfpSublayer> sublayers;
  std::vector<platform::WfpFilter> filters;
};

// Whether `filter` is one of the engine's known filters for the application identifier `app_id`
// (the blob of the engine's executable): no provider, one of the four ALE auth layers, a known
// name with its action, and the application-identifier condition exactly where the name says.
bool vuruXrayRule(const platform::WfpFilter& filter, const std::vector<uint8_t>& app_id);

// The sublayers named "Xray TUN" without a provider that hold a filter permitting `app_id`, and
// their filters, in enumeration order. Such a sublayer holding any filter that is not a known
// engine filter fails the call with "vuru_wfp_ownership_ambiguous".
Result<vuruOwnedObjects> vuruOwnedWFP(const std::vector<uint8_t>& app_id,
                                      const std::vector<platform::WfpSublayer>& sublayers,
                                      const std::vector<platform::WfpFilter>& filters);

// Remove mode deletes the owned filters, then the owned sublayers (objects already gone count as
// deleted); verify mode fails with "vuru_wfp_remains" while an owned sublayer exists.
Status vuruCleanFirewall(vuruFirewall& firewall, const std::vector<uint8_t>& app_id, bool remove);

// vuruCleanFirewall for the executable at `engine_path`, inside one transaction (read-only in
// verify mode) of a session of its own that waits at most 1 s for another writer.
Status vuruNativeFirewall(const Context& ctx, const std::filesystem::path& engine_path,
                          bool remove);

// A deletion failure that means the object is already gone: 1168, FWP_E_NOT_FOUND and
// FWP_E_PROVIDER_NOT_FOUND (not the object-specific not-found codes).
bool isWFPNotFound(const Error& err);

}  // namespace vantora::vuru
