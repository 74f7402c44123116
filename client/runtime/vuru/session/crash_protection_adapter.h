// The session's protection contract served by the host's crash protection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/runtime/networkhost/protection/crash_protection.h"
#include "client/runtime/vuru/session/protection.h"

namespace vantora::vuru {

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
