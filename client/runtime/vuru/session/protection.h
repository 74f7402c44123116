// What the session needs of the crash protection (the kill switch that keeps traffic blocked
// while a strict tunnel is down): arm it for a session, prove it in force, release it, and read
// its state.
#pragma once

#include <optional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

// Active, Pending, Required, SetStrictMode and ProtectionDetails are cheap and never block: the
// controller calls them under its own lock (its lock is always taken before the protection's,
// and the protection never calls back into the controller).
class VuruVPNProtection {
 public:
  virtual ~VuruVPNProtection() = default;

  // The strict guard is armed and verified.
  virtual bool Active() const = 0;
  // Prepares protection for a new session in the mode last given to SetStrictMode.
  virtual Status Arm(const Context& ctx) = 0;
  // Protection state remains on the machine that a new session may not overwrite.
  virtual bool Pending() const = 0;
  // Takes over, for the session starting now in strict mode, the guard an earlier host left in
  // force (Pending and Active) without lifting it; a protection that cannot answers an error.
  virtual Status AdoptGuard(const Context& /*ctx*/) { return Error("vuru_not_idle"); }
  // Removes the protection; afterwards Active and Pending are false.
  virtual Status Release(const Context& ctx) = 0;
  // Proves the protection still in force.
  virtual Status Verify(const Context& ctx) = 0;

  // The mode for the next Arm.
  virtual void SetStrictMode(bool /*strict*/) {}
  // Whether the session last armed is strict; nothing when the protection cannot tell (it then
  // counts as required).
  virtual std::optional<bool> Required() const { return std::nullopt; }
  // The last coexistence or priority-conflict description (one JSON value), or nothing.
  virtual std::optional<std::string> ProtectionDetails() const { return std::nullopt; }
  // Ends the protection object when the host stops; a strict guard stays on the machine.
  virtual Status Close() { return OkStatus(); }
};

}  // namespace vantora::vuru
