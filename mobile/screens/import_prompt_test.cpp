/*
 * Walks the import prompt guard through its cycle: a state with a pending link takes it, the step
 * after the frame either frees it or shows the dialog, and closing the dialog frees it.
 */
#include "mobile/screens/import_prompt.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

TEST(ImportPromptTest, TwoPendingStatesBringOneDialog) {
  ImportPromptGuard guard;
  MobileVpnState state;
  state.pendingSubscriptionUrl = "https://sub.example/s/new";
  EXPECT_TRUE(guard.OnState(state));
  EXPECT_FALSE(guard.OnState(state)) << "a second state while the first is scheduled";
  EXPECT_EQ(guard.AfterFrame(state, true), ImportPromptStep::showDialog);
  EXPECT_FALSE(guard.OnState(state)) << "while the dialog shows";
  guard.DialogClosed();
  // The link is still pending, so a freed guard asks again.
  EXPECT_TRUE(guard.OnState(state));
}

// Three ways to end without a dialog: the link is already stored, it vanished before the frame, or
// the screen was unmounted. Each must free the guard, or the next OnState() would return false.
TEST(ImportPromptTest, StoredLinkOrGoneLinkShowsNothing) {
  ImportPromptGuard guard;
  MobileVpnState state;
  state.subscriptionUrl = "https://sub.example/s/t";
  state.pendingSubscriptionUrl = "https://sub.example/s/t";
  ASSERT_TRUE(guard.OnState(state));
  EXPECT_EQ(guard.AfterFrame(state, true), ImportPromptStep::dropDuplicate);
  EXPECT_FALSE(guard.taken());
  MobileVpnState other = state;
  other.pendingSubscriptionUrl = "https://sub.example/s/u";
  ASSERT_TRUE(guard.OnState(other));
  other.pendingSubscriptionUrl.reset();
  EXPECT_EQ(guard.AfterFrame(other, true), ImportPromptStep::none);
  other.pendingSubscriptionUrl = "https://sub.example/s/u";
  ASSERT_TRUE(guard.OnState(other));
  EXPECT_EQ(guard.AfterFrame(other, false), ImportPromptStep::none) << "unmounted";
  EXPECT_FALSE(guard.taken());
}

}  // namespace
}  // namespace vantora::mobile
