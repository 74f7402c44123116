// The session's protection contract served by the host's crash protection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/runtime/networkhost/protection/crash_protection.h"
#include "client/runtime/vuru/session/protection.h"

namespace vantora::vuru {

// A failure of the host's crash protection as the session reads it. When another program's filter
// outranks the guard, the failure carries that finding's own code
// ("vuru_protection_competing_filter") as a failure-code carrier with the same text, so the
// session, its status and the user interface name the other program instead of the step that met
// it; any other failure is returned as it is.
Error ProtectionFailure(const Error& failure);
Status ProtectionResult(Status result);

// Every failure it passes on goes through ProtectionResult.
class CrashProtectionAdapter final : public VuruVPNProtection {
 public:
  explicit CrashProtectionAdapter(
      std::shared_ptr<networkhost::protection::VuruCrashProtection> protection)
      : protection_(std::move(protection)) {}

  bool Active() const override;
  Status Arm(const Context& ctx) override;
  Status AdoptGuard(const Context& ctx) override;
  bool Pending() const override;
  Status Release(const Context& ctx) override;
  Status Verify(const Context& ctx) override;
  void SetStrictMode(bool strict) override;
  std::optional<bool> Required() const override;
  std::optional<std::string> ProtectionDetails() const override;
  Status Close() override;

 private:
  std::shared_ptr<networkhost::protection::VuruCrashProtection> protection_;
};

}  // namespace vantora::vuru
