// ImportPromptGuard.
#include "mobile/screens/import_prompt.h"

#include "client/runtime/internal/strings/unicode.h"

namespace vantora::mobile {

bool ImportPromptGuard::OnState(const MobileVpnState& state) {
  // The guard is taken here, before the frame runs, so further states arriving in between do not
  // schedule a second confirmation.
  if (!state.hasPendingSubscription() || shown_) return false;
  shown_ = true;
  return true;
}

ImportPromptStep ImportPromptGuard::AfterFrame(const MobileVpnState& state, bool mounted) {
  if (!mounted || !state.hasPendingSubscription()) {
    shown_ = false;
    return ImportPromptStep::none;
  }
  // Both links are trimmed first, so outer spaces alone do not make a stored link look new.
  if (state.subscriptionUrl &&
      strings::TrimUnicodeSpace(*state.pendingSubscriptionUrl) == strings::TrimUnicodeSpace(*state.subscriptionUrl)) {
    shown_ = false;
    return ImportPromptStep::dropDuplicate;
  }
  // The guard stays taken here; only DialogClosed() frees it for the next link.
  return ImportPromptStep::showDialog;
}

}  // namespace vantora::mobile
