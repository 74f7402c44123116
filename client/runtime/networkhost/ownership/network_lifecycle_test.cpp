/*
 * Pins down how network operations take turns: Begin hands out a single token as a lease, for the
 * kinds connect, recover and stop, and a second Begin waits until that lease is released or its
 * own context ends. A session id registered through a connect lease outlives that lease and keeps
 * further connects and recovers out until a stop lease confirms the same id. Each test builds its
 * own lifecycle, so no token or session carries over from one to the next.
 */
#include "client/runtime/networkhost/ownership/network_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::ownership {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSession = "tx-0123456789abcdef0123456789abcdef";

// EXPECT is used because ASSERT cannot appear in a function that returns a value, so a failed
// Begin is reported and the caller gets null. The context here has no end, so calling this while
// another lease is out would hang the test.
std::unique_ptr<NetworkLifecycleLease> MustBegin(NetworkLifecycle& lifecycle,
                                                 std::string_view operation) {
  Result<std::unique_ptr<NetworkLifecycleLease>> lease =
      lifecycle.Begin(Context::Background(), operation);
  EXPECT_TRUE(lease.has_value()) << operation << ": " << lease.error().Text();
  return lease ? std::move(*lease) : nullptr;
}

// Begin on a context that ends `budget` later on a manual clock, moved on while the call may be
// waiting for the token.
Status BeginUntilDeadline(NetworkLifecycle& lifecycle, std::string_view operation,
                          Duration budget) {
  ManualClock clock;
  auto timeout = WithTimeout(Context::Background(clock), budget);
  Status result;
  std::jthread waiter([&] {
    Result<std::unique_ptr<NetworkLifecycleLease>> lease = lifecycle.Begin(timeout.ctx, operation);
    // A lease that is granted after all dies with this lambda, so the token goes back before the
    // caller looks at the status.
    result = lease ? OkStatus() : Status(lease.error());
  });
  // The clock may move before the waiter has reached Begin. That is harmless: Begin then meets a
  // context already past its deadline instead of one that ends while it waits.
  clock.Advance(budget);
  // Joined by hand because `result` is written on the other thread; the jthread's own join would
  // come only after the return value had been copied.
  waiter.join();
  return result;
}

// Leaves the session active with the token free, the state a finished connect leaves behind. A
// failed ASSERT leaves only this helper, not the calling test.
void RegisterSession(NetworkLifecycle& lifecycle, std::string_view id) {
  auto connect = MustBegin(lifecycle, "connect");
  ASSERT_TRUE(connect->RegisterSession(id).has_value());
  connect->Release();
}

TEST(NetworkLifecycleTest, SecondBeginWaitsForTheRelease) {
  auto lifecycle = NewNetworkLifecycle();
  auto first = MustBegin(*lifecycle, "connect");
  std::atomic<bool> released{false};
  bool released_before_second = false;
  Status second_status;
  std::jthread second([&] {
    Result<std::unique_ptr<NetworkLifecycleLease>> lease =
        lifecycle->Begin(Context::Background(), "recover");
    released_before_second = released.load();
    if (!lease) second_status = lease.error();
  });
  // Set before Release, so a second Begin that really waited for the token must read true.
  released = true;
  first->Release();
  second.join();
  EXPECT_TRUE(second_status.has_value());
  EXPECT_TRUE(released_before_second);
}

TEST(NetworkLifecycleTest, WaitingBeginEndsWithItsContext) {
  auto lifecycle = NewNetworkLifecycle();
  auto first = MustBegin(*lifecycle, "stop");
  // The 15 seconds pass on the manual clock, so the test does not really wait for them.
  Status waited = BeginUntilDeadline(*lifecycle, "stop", 15s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Text(), "context deadline exceeded");
  // The waiter kept no token: once the first lease goes, the lifecycle is free.
  first->Release();
  EXPECT_NE(MustBegin(*lifecycle, "connect"), nullptr);
}

TEST(NetworkLifecycleTest, FinishedContextFailsWithoutWaiting) {
  auto lifecycle = NewNetworkLifecycle();
  auto held = MustBegin(*lifecycle, "connect");
  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  // The token is still held here, so nothing but the ended context can finish this call.
  Result<std::unique_ptr<NetworkLifecycleLease>> lease = lifecycle->Begin(ended.ctx, "stop");
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().Text(), "context canceled");
}

TEST(NetworkLifecycleTest, RegisteredSessionAdmitsOnlyStop) {
  auto lifecycle = NewNetworkLifecycle();
  RegisterSession(*lifecycle, kSession);
  EXPECT_EQ(lifecycle->ActiveSession(), kSession);
  for (std::string_view refused : {"connect", "recover"}) {
    Result<std::unique_ptr<NetworkLifecycleLease>> lease =
        lifecycle->Begin(Context::Background(), refused);
    ASSERT_FALSE(lease.has_value()) << refused;
    EXPECT_TRUE(lease.error().Is(ErrNetworkLifecycleBusy)) << refused;
    EXPECT_EQ(lease.error().Text(), "network_lifecycle_session_active");
  }
  // The refused kinds gave the token straight back: a stop does not wait.
  auto stop = MustBegin(*lifecycle, "stop");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->operation(), "stop");
}

TEST(NetworkLifecycleTest, ConfirmStoppedNeedsTheRegisteredId) {
  auto lifecycle = NewNetworkLifecycle();
  RegisterSession(*lifecycle, kSession);
  auto stop = MustBegin(*lifecycle, "stop");
  // A well-formed id that is not the registered one gives a mismatch, unlike a malformed id, which
  // is invalid.
  Status other = stop->ConfirmStopped("tx-ffffffffffffffffffffffffffffffff");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(journal::ErrRecoveryIDMismatch));
  // The failed confirmation must leave the session registered, so that the same lease can still
  // confirm the right id.
  EXPECT_EQ(lifecycle->ActiveSession(), kSession);
  EXPECT_TRUE(stop->ConfirmStopped(kSession).has_value());
  EXPECT_EQ(lifecycle->ActiveSession(), "");
  stop->Release();
  EXPECT_NE(MustBegin(*lifecycle, "connect"), nullptr);
}

TEST(NetworkLifecycleTest, ConfirmStoppedWithNoSessionIsAMismatch) {
  auto lifecycle = NewNetworkLifecycle();
  // A stop may begin with no session registered; it is the confirmation that fails.
  auto stop = MustBegin(*lifecycle, "stop");
  Status confirmed = stop->ConfirmStopped(kSession);
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_TRUE(confirmed.error().Is(journal::ErrRecoveryIDMismatch));
}

// Registration belongs to connect and confirmation to stop. The first two and the sixth and
// seventh cases use a good id on the wrong kind of lease; the others use the right kind with an id
// that is too long, empty or contains a space.
TEST(NetworkLifecycleTest, WrongKindOrIdIsInvalid) {
  struct Case {
    std::string_view operation;
    std::string id;
    bool register_call;
  };
  // One character over the limit of 128 that the end of this test accepts.
  const std::string too_long(129, 'a');
  const Case cases[] = {
      {"stop", std::string(kSession), true},
      {"recover", std::string(kSession), true},
      {"connect", too_long, true},
      {"connect", "", true},
      {"connect", "tx 1", true},
      {"connect", std::string(kSession), false},
      {"recover", std::string(kSession), false},
      {"stop", too_long, false},
  };
  for (const Case& c : cases) {
    // A fresh lifecycle for each case, so the empty session checked below cannot be the work of an
    // earlier case.
    auto lifecycle = NewNetworkLifecycle();
    auto lease = MustBegin(*lifecycle, c.operation);
    Status result = c.register_call ? lease->RegisterSession(c.id) : lease->ConfirmStopped(c.id);
    ASSERT_FALSE(result.has_value()) << c.operation << " " << c.id;
    EXPECT_TRUE(result.error().Is(journal::ErrRecoveryInvalid)) << c.operation << " " << c.id;
    EXPECT_EQ(lifecycle->ActiveSession(), "");
  }
  // 128 characters are a valid id.
  auto lifecycle = NewNetworkLifecycle();
  auto connect = MustBegin(*lifecycle, "connect");
  EXPECT_TRUE(connect->RegisterSession(std::string(128, 'Z')).has_value());
}

TEST(NetworkLifecycleTest, SecondRegistrationKeepsTheFirst) {
  auto lifecycle = NewNetworkLifecycle();
  auto connect = MustBegin(*lifecycle, "connect");
  ASSERT_TRUE(connect->RegisterSession(kSession).has_value());
  // Even the lease that registered the session cannot replace it: the second id is refused as
  // busy, not as invalid.
  Status second = connect->RegisterSession("tx-second");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrNetworkLifecycleBusy));
  EXPECT_EQ(lifecycle->ActiveSession(), kSession);
}

TEST(NetworkLifecycleTest, ReleasedLeaseIsClosedAndReleasesOnce) {
  auto lifecycle = NewNetworkLifecycle();
  auto connect = MustBegin(*lifecycle, "connect");
  connect->Release();
  connect->Release();
  Status registered = connect->RegisterSession(kSession);
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(registered.error().Is(ErrNetworkLifecycleLeaseClosed));
  // An open connect lease would answer this call with ErrRecoveryInvalid, so the closed check
  // comes before the check of the kind.
  EXPECT_TRUE(connect->ConfirmStopped(kSession).error().Is(ErrNetworkLifecycleLeaseClosed));
  // One token came back, not two: a second lease makes a third Begin wait until its context
  // ends.
  auto next = MustBegin(*lifecycle, "connect");
  // Had the second Release put back another token, this stop would get it and succeed.
  EXPECT_FALSE(BeginUntilDeadline(*lifecycle, "stop", 1s).has_value());
}

TEST(NetworkLifecycleTest, DestroyedLeaseGivesTheTokenBack) {
  auto lifecycle = NewNetworkLifecycle();
  { auto connect = MustBegin(*lifecycle, "connect"); }
  // A token lost with the destroyed lease would show as a hang here, since this Begin has no
  // deadline.
  EXPECT_NE(MustBegin(*lifecycle, "recover"), nullptr);
}

TEST(NetworkLifecycleTest, KindsAreExact) {
  auto lifecycle = NewNetworkLifecycle();
  // Nothing is held or registered, so each refusal comes from the kind alone: case counts, and
  // near words or an empty kind do not match.
  for (std::string_view kind : {"Connect", "STOP", "recovery", "restart", ""}) {
    Result<std::unique_ptr<NetworkLifecycleLease>> lease =
        lifecycle->Begin(Context::Background(), kind);
    ASSERT_FALSE(lease.has_value()) << kind;
    EXPECT_EQ(lease.error().Text(), "recovery_record_invalid") << kind;
  }
  // The free function accepts a null lifecycle and reports no session.
  EXPECT_EQ(ActiveSession(nullptr), "");
}

}  // namespace
}  // namespace vantora::networkhost::ownership
