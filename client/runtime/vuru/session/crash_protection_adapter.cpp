/*
 * Forwards the session's protection calls to the host's crash protection and translates failures
 * on the way back. Calls that return a Status go through ProtectionResult, which leaves success
 * alone and hands an error to ProtectionFailure; the state queries and SetStrictMode are passed
 * straight on.
 */
#include "client/runtime/vuru/session/crash_protection_adapter.h"

#include "client/runtime/networkhost/filter/coexistence.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {

Error ProtectionFailure(const Error& failure) {
  std::optional<std::string_view> code = networkhost::filter::VuruFailureCode(failure);
  if (!code) return failure;
  // The original failure stays as the cause, so Is still matches what lies beneath, while
  // VuruFailureCode finds the code on this new outer node.
  return FailureCodeCarrier(std::string(*code), failure.Text(), failure);
}

Status ProtectionResult(Status result) {
  if (result) return result;
  return ProtectionFailure(result.error());
}

bool CrashProtectionAdapter::Active() const { return protection_->Active(); }
Status CrashProtectionAdapter::Arm(const Context& ctx) {
  return ProtectionResult(protection_->Arm(ctx));
}
Status CrashProtectionAdapter::AdoptGuard(const Context& ctx) {
  return ProtectionResult(protection_->AdoptGuard(ctx));
}
bool CrashProtectionAdapter::Pending() const { return protection_->Pending(); }
Status CrashProtectionAdapter::Release(const Context& ctx) {
  return ProtectionResult(protection_->Release(ctx));
}
Status CrashProtectionAdapter::Verify(const Context& ctx) {
  return ProtectionResult(protection_->Verify(ctx));
}
void CrashProtectionAdapter::SetStrictMode(bool strict) { protection_->SetStrictMode(strict); }
std::optional<bool> CrashProtectionAdapter::Required() const { return protection_->Required(); }
std::optional<std::string> CrashProtectionAdapter::ProtectionDetails() const {
  return protection_->ProtectionDetails();
}
Status CrashProtectionAdapter::Close() { return ProtectionResult(protection_->Close()); }

}  // namespace vantora::vuru
