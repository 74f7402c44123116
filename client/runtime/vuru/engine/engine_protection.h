// What the engine needs of the session's crash protection: its mode and state, the permit rules
// it refreshes when its adapter changes, and the overlay it closes at stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/protection/crash_protection.h"
#include "client/runtime/vuru/coexistence/mesh_exceptions.h"

namespace vantora::vuru {

using VuruPermitRequest = networkhost::protection::PermitRequest;

class VuruEngineProtection {
 public:
  virtual ~VuruEngineProtection() = default;
  // Strict mode; nothing when the protection cannot tell (it then counts as required).
  virtual std::optional<bool> Required() const = 0;
  virtual bool Active() const = 0;
  virtual Status CloseOverlay(const Context& ctx) = 0;
  virtual Status PermitWithCoexistence(const Context& ctx, const VuruPermitRequest& request) = 0;
};

// The host's crash protection in this role.
std::shared_ptr<VuruEngineProtection> EngineProtectionOf(
    std::shared_ptr<networkhost::protection::VuruCrashProtection> protection);

// Where the exceptions for a mesh VPN beside the tunnel come from (vuruMeshNetworkExceptions).
using VuruCoexistenceSource = std::function<Result<VuruCoexistence>(const Context& ctx)>;

// Keys of the permit refresh when no exceptions apply: none could be read, or none are asked
// for (soft mode or no LAN bypass).
inline constexpr std::string_view kVuruCoexistenceUnavailable = "unavailable";
inline constexpr std::string_view kVuruCoexistenceDisabled = "disabled";

}  // namespace vantora::vuru
