// The controller given the desktop service's session: it drives the session instead of the
// Android host and takes the session's statuses as its own.
#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "mobile/core/controller.h"
#include "testing/mobile/android_host_double.h"
#include "testing/mobile/desktop_session_double.h"

namespace vantora::mobile {
namespace {

using D = DesktopSessionStatus;
using M = MobileConnectionStatus;

constexpr char kDesktopLink[] = "https://sub.example.app/s/desktop";
// The expiry and the connection time are fixed and differ, so a mix-up of the two fields would
// fail the checks.
const WallTime kDesktopExpiry = WallTime(std::chrono::seconds(1'900'000'000));
const WallTime kSince = WallTime(std::chrono::seconds(1'800'000'000));

class DesktopControllerTest : public ::testing::Test {
 protected:
  // Built on first use, so a test can fill desktop_ beforehand: the constructor loads the
  // subscription and the status from the session.
  MobileVpnController& Controller() {
    if (!controller_) {
      MobileVpnControllerOptions options;
      // A plain pointer to a member. desktop_ is declared before controller_ and so outlives it.
      options.desktop = &desktop_;
      options.subscription.cacheFile = dir_.path() / "never-read.json";
      controller_ = std::make_unique<MobileVpnController>(bridge_, options);
    }
    return *controller_;
  }

  fs::TestTempDir dir_;
  vantora::testing::AndroidHostDouble host_;
  MethodChannelMobilePlatformBridge bridge_{host_, host_};
  vantora::testing::DesktopSessionDouble desktop_;
  std::unique_ptr<MobileVpnController> controller_;
  const Context ctx_ = Context::Background();
};

TEST_F(DesktopControllerTest, StartsFromTheSessionsSubscriptionAndStatus) {
  desktop_.stored = DesktopSubscription{.url = kDesktopLink, .expiresAt = kDesktopExpiry};
  desktop_.status = {.status = D::connected, .healthy = true, .connectedSince = kSince};
  MobileVpnController& c = Controller();
  // The exact list fixes the order, subscription before status, and shows that the start-up makes
  // no other recorded call.
  EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"getSubscription", "getStatus"}));
  EXPECT_EQ(c.state().subscriptionUrl, kDesktopLink);
  EXPECT_EQ(c.state().subscriptionExpiresAt, kDesktopExpiry);
  EXPECT_EQ(c.state().status, M::connected);
  EXPECT_TRUE(c.state().healthy);
  EXPECT_EQ(c.state().connectedSince, kSince);
}

TEST_F(DesktopControllerTest, AFailingLoadLeavesTheStartState) {
  // The failure must be set before the controller is built. It is absorbed: the constructor still
  // finishes, and the status is disconnected, not error.
  desktop_.load_failure = Error("pipe_unavailable");
  MobileVpnController& c = Controller();
  EXPECT_FALSE(c.state().hasSubscription());
  EXPECT_EQ(c.state().status, M::disconnected);
}

// Covers all eight session statuses. protectedState and degraded both become error, although the
// mobile side has a degraded status of its own, which it takes from Android host events.
TEST_F(DesktopControllerTest, StatusTable) {
  MobileVpnController& c = Controller();
  struct Case {
    D desktop;
    M mobile;
  };
  Case cases[] = {
      {D::connecting, M::connecting},       {D::connected, M::connected},
      {D::reconnecting, M::reconnecting},   {D::disconnecting, M::disconnecting},
      {D::disconnected, M::disconnected},   {D::error, M::error},
      {D::protectedState, M::error},        {D::degraded, M::error},
  };
  for (const Case& k : cases) {
    // Sets all the optional parts first, so the bare status published next has something to clear.
    // The message is taken over whatever the status, even for connected.
    desktop_.Publish({.status = k.desktop, .healthy = true, .errorMessage = "m", .connectedSince = kSince});
    EXPECT_EQ(c.state().status, k.mobile) << DebugText(k.mobile);
    EXPECT_EQ(c.state().errorMessage, "m");
    // Each of the three is replaced, also by none.
    desktop_.Publish({.status = k.desktop});
    EXPECT_FALSE(c.state().healthy);
    EXPECT_EQ(c.state().errorMessage, std::nullopt);
    EXPECT_EQ(c.state().connectedSince, std::nullopt);
  }
}

TEST_F(DesktopControllerTest, ConnectRetryAndDisconnectGoToTheSession) {
  MobileVpnController& c = Controller();
  c.connect(ctx_);
  EXPECT_EQ(c.state().status, M::connecting);
  // The session has no retry call, so a retry shows up as the second "connect" in the list below.
  c.retryConnection(ctx_);
  c.disconnect(ctx_);
  EXPECT_EQ(c.state().status, M::disconnected);
  EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"getSubscription", "getStatus", "connect",
                                                      "connect", "disconnect"}));
  EXPECT_EQ(host_.CallsOf("startVpn"), 0u);
  EXPECT_EQ(host_.CallsOf("retryVpn"), 0u);
  EXPECT_EQ(host_.CallsOf("stopVpn"), 0u);

  // The "Exception: " prefix is cut off before the text reaches the state, so the user sees the
  // message alone.
  desktop_.connect_failure = Error::WithText("connect_failed", "Exception: служба не отвечает");
  c.connect(ctx_);
  EXPECT_EQ(c.state().status, M::error);
  EXPECT_EQ(c.state().errorMessage, "служба не отвечает");
  // A failed disconnect ends in error rather than disconnected, and its message replaces the one
  // from the failed connect.
  desktop_.disconnect_failure = Error::WithText("stop_failed", "Exception: нет ответа");
  c.disconnect(ctx_);
  EXPECT_EQ(c.state().status, M::error);
  EXPECT_EQ(c.state().errorMessage, "нет ответа");
}

TEST_F(DesktopControllerTest, SaveGoesToTheSession) {
  MobileVpnController& c = Controller();
  // Leaves a different link pending, to show that a successful save clears it even when another
  // link was saved.
  c.importLink("https://sub.vantora.app/sub/pending");
  ASSERT_TRUE(c.state().hasPendingSubscription());
  desktop_.save_expiry = kDesktopExpiry;
  // Blanks are trimmed before the session is called: the recorded call holds the bare link. The
  // URL and expiry in the state then match what the session stored.
  ASSERT_TRUE(c.saveSubscription(ctx_, std::string("  ") + kDesktopLink + " "));
  EXPECT_EQ(desktop_.calls.back(), std::string("saveSubscription ") + kDesktopLink);
  EXPECT_EQ(c.state().subscriptionUrl, kDesktopLink);
  EXPECT_EQ(c.state().subscriptionExpiresAt, kDesktopExpiry);
  EXPECT_FALSE(c.state().hasPendingSubscription());

  // The session's refusal reaches the caller with its text unchanged, and the state keeps the link
  // saved before.
  desktop_.save_failure = Error::WithText("invalid_argument", "Неверный формат ссылки");
  Result<MobileSubscriptionProfile> refused = c.saveSubscription(ctx_, "https://other.example/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Неверный формат ссылки");
  EXPECT_EQ(c.state().subscriptionUrl, kDesktopLink);
}

// With the desktop session the strict mode is the state's own: the Android host's answer is
// neither asked nor told.
TEST_F(DesktopControllerTest, StrictModeStaysInTheState) {
  // The host would answer true, so the first check below, which expects false, would fail if the
  // controller asked it.
  host_.AnswerValue("getStrictMode", true);
  host_.AnswerValue("setStrictMode", true);
  MobileVpnController& c = Controller();
  EXPECT_FALSE(c.getStrictMode(ctx_));
  c.setStrictMode(ctx_, true);
  EXPECT_TRUE(c.state().strictMode);
  EXPECT_TRUE(c.getStrictMode(ctx_));
  // Zero calls over the whole test, which includes the start-up as well as the explicit get and
  // set.
  EXPECT_EQ(host_.CallsOf("getStrictMode"), 0u);
  EXPECT_EQ(host_.CallsOf("setStrictMode"), 0u);
}

}  // namespace
}  // namespace vantora::mobile
