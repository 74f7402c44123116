/*
 * Supplies two collaborators for the engine: a cleanup that refuses its work, and a role object
 * that puts the host's crash protection behind the engine's own interface. The role object holds
 * just the shared pointer, so mode and state are asked of the protection at the time of the call.
 */
#include <memory>
#include <utility>

#include "client/runtime/vuru/engine/cleanup.h"
#include "client/runtime/vuru/engine/engine_protection.h"
#include "client/runtime/vuru/session/crash_protection_adapter.h"

namespace vantora::vuru {
namespace {

// Fails both operations with kVuruCleanupUnavailable, so an engine without a real cleanup gets an
// error and cannot take untouched resources for cleaned ones.
class UnwiredCleanup final : public VuruEngineCleanup {
 public:
  Status cleanResources(const Context&, std::string_view, const std::filesystem::path&,
                        bool) override {
    return Error(kVuruCleanupUnavailable);
  }
  Status retirementCheck(const Context&, std::string_view, const std::filesystem::path&) override {
    return Error(kVuruCleanupUnavailable);
  }
};

// Dereferences protection_ without a check and so must be built from a non-null pointer, which
// EngineProtectionOf ensures.
class CrashProtectionRole final : public VuruEngineProtection {
 public:
  explicit CrashProtectionRole(std::shared_ptr<networkhost::protection::VuruCrashProtection> p)
      : protection_(std::move(p)) {}
  std::optional<bool> Required() const override { return protection_->Required(); }
  bool Active() const override { return protection_->Active(); }
  Status CloseOverlay(const Context& ctx) override {
    return ProtectionResult(protection_->CloseOverlay(ctx));
  }
  // A competing filter met by a permit refresh names itself in the health round's failure.
  Status PermitWithCoexistence(const Context& ctx, const VuruPermitRequest& request) override {
    return ProtectionResult(protection_->PermitWithCoexistence(ctx, request));
  }

 private:
  std::shared_ptr<networkhost::protection::VuruCrashProtection> protection_;
};

}  // namespace

std::shared_ptr<VuruEngineCleanup> UnwiredVuruEngineCleanup() {
  return std::make_shared<UnwiredCleanup>();
}

std::shared_ptr<VuruEngineProtection> EngineProtectionOf(
    std::shared_ptr<networkhost::protection::VuruCrashProtection> protection) {
  // A null protection gives a null role, so the caller has to test the result before using it.
  if (!protection) return nullptr;
  return std::make_shared<CrashProtectionRole>(std::move(protection));
}

}  // namespace vantora::vuru
