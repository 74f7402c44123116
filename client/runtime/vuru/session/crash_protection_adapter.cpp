#include "client/runtime/vuru/session/crash_protection_adapter.h"

namespace vantora::vuru {

bool CrashProtectionAdapter::Active() const { return protection_->Active(); }
Status CrashProtectionAdapter::Arm(const Context& ctx) { return protection_->Arm(ctx); }
Status CrashProtectionAdapter::AdoptGuard(const Context& ctx) {
  return protection_->AdoptGuard(ctx);
}
bool CrashProtectionAdapter::Pending() const { return protection_->Pending(); }
Status CrashProtectionAdapter::Release(const Context& ctx) { return protection_->Release(ctx); }
Status CrashProtectionAdapter::Verify(const Context& ctx) { return protection_->Verify(ctx); }
void CrashProtectionAdapter::SetStrictMode(bool strict) { protection_->SetStrictMode(strict); }
std::optional<bool> CrashProtectionAdapter::Required() const { return protection_->Required(); }
std::optional<std::string> CrashProtectionAdapter::ProtectionDetails() const {
  return protection_->ProtectionDetails();
}
Status CrashProtectionAdapter::Close() { return protection_->Close(); }

}  // namespace vantora::vuru
