// The Android home's confirmation of a deep-linked subscription link: at most one dialog at a
// time however many states with a pending link arrive, and none for the link already stored.
#pragma once

#include "mobile/core/controller.h"

namespace vantora::mobile {

enum class ImportPromptStep {
  none,           // nothing to do (unmounted, or no pending link any more)
  dropDuplicate,  // the pending link is the stored one: cancel it without a dialog
  showDialog,     // show "Добавить подписку?"
};

class ImportPromptGuard {
 public:
  // A new state: true when a confirmation is to be scheduled for the next frame.
  bool OnState(const MobileVpnState& state);
  // The scheduled step after the frame; the guard stays taken only while a dialog shows.
  ImportPromptStep AfterFrame(const MobileVpnState& state, bool mounted);
  // The dialog closed, in any way.
  void DialogClosed() { shown_ = false; }
  bool taken() const { return shown_; }

 private:
  bool shown_ = false;
};

}  // namespace vantora::mobile
