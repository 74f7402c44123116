/*
 * Exercises the ownership over recovery journals in a temporary directory and a lifecycle of its
 * own, with a stub admission for the null checks. A test makes a journal pending by writing a
 * record through its Begin, or unreadable by writing broken content to its path, then checks the
 * returned error and which session the lifecycle still holds. Several tests end by taking a lease
 * themselves, to show that no earlier call kept the token.
 */
#include "client/runtime/networkhost/managed/managed_session_ownership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::managed {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Has 32 hex digits, but that shape is not required: the tests also reserve ids such as tx-next.
constexpr std::string_view kSession = "0123456789abcdef0123456789abcdef";

// GoogleTest builds a new fixture for each test, so no registration or lifecycle token carries
// over from one test to the next.
class ManagedSessionOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    route_ = recovery::RecoveryJournal::New(dir_ / "network.recovery.json").value();
    dns4_ = dns::NewDNSRecoveryJournal(dir_ / "network.dns.ipv4.recovery.json").value();
    dns6_ = dns::NewDNSRecoveryJournal(dir_ / "network.dns.ipv6.recovery.json").value();
    lifecycle_ = ownership::NewNetworkLifecycle();
    Result<std::shared_ptr<ManagedSessionOwnership>> made =
        NewManagedSessionOwnership(lifecycle_, route_, {dns4_, dns6_});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    owner_ = *made;
  }

  // The lifecycle's token is free: a turn begins well within a generous bound instead of
  // waiting for a token that never comes back.
  void ExpectTokenFree() {
    // The turn is opened as recover when no session is registered and as stop when one is, as
    // after the concurrent test. The lease goes back when the helper returns.
    auto bounded = WithTimeout(Context::Background(), 30s);
    Result<std::unique_ptr<ownership::NetworkLifecycleLease>> lease =
        lifecycle_->Begin(bounded.ctx, lifecycle_->ActiveSession().empty() ? "recover" : "stop");
    EXPECT_TRUE(lease.has_value()) << lease.error().Text();
  }

  // The ASSERT leaves only this helper, not the calling test; it keeps error() from being read on
  // a success.
  static void ExpectError(const Status& status, const Error& want) {
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(want)) << status.error().Text();
  }

  fs::TestTempDir dir_;
  std::shared_ptr<recovery::RecoveryJournal> route_;
  std::shared_ptr<dns::DNSRecoveryJournal> dns4_;
  std::shared_ptr<dns::DNSRecoveryJournal> dns6_;
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle_;
  std::shared_ptr<ManagedSessionOwnership> owner_;
};

TEST_F(ManagedSessionOwnershipTest, ReserveThenConfirmThenReserveAgain) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
  ASSERT_TRUE(owner_->ConfirmStopped(ctx, kSession).has_value());
  EXPECT_EQ(lifecycle_->ActiveSession(), "");
  EXPECT_TRUE(owner_->ReserveSession(ctx, "tx-next").has_value());
  ExpectTokenFree();
}

TEST_F(ManagedSessionOwnershipTest, SecondReservationIsBusyWhateverItsId) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  // Even the id that is already registered is refused, so a reservation cannot simply be repeated.
  ExpectError(owner_->ReserveSession(ctx, kSession), ownership::ErrNetworkLifecycleBusy);
  ExpectError(owner_->ReserveSession(ctx, "tx-other"), ownership::ErrNetworkLifecycleBusy);
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
}

TEST_F(ManagedSessionOwnershipTest, ConcurrentReservationsRegisterExactlyOne) {
  constexpr int kThreads = 8;
  std::atomic<int> reserved{0};
  std::atomic<int> busy{0};
  {
    // A jthread joins in its destructor, so the end of this block waits for all eight threads
    // before the counters are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run; the
      // ids are tx-0 to tx-7.
      threads.emplace_back([&, i] {
        Status status = owner_->ReserveSession(Context::Background(), "tx-" + std::to_string(i));
        if (status) {
          ++reserved;
        } else if (status.error().Is(ownership::ErrNetworkLifecycleBusy)) {
          ++busy;
        }
      });
    }
  }
  // Any error other than Busy is counted in neither counter, so it would show up as fewer than 7
  // busy threads.
  EXPECT_EQ(reserved, 1);
  EXPECT_EQ(busy, kThreads - 1);
  ExpectTokenFree();
}

TEST_F(ManagedSessionOwnershipTest, PendingDnsJournalOfEitherFamilyBlocksReservation) {
  // The IPv4 record goes into both files: what counts here is that a record is pending, whichever
  // journal holds it.
  for (const auto& journal : {dns4_, dns6_}) {
    SCOPED_TRACE(journal->Path().filename().string());
    ASSERT_TRUE(journal->Begin(dns::testing::IPv4Record()).has_value());
    ExpectError(owner_->ReserveSession(Context::Background(), kSession),
                journal::ErrRecoveryBlocked);
    EXPECT_EQ(lifecycle_->ActiveSession(), "");
    ExpectTokenFree();
    // Removing the file ends the pending state, so the second pass is blocked by the IPv6 journal
    // alone and the final reservation goes through.
    fsys::remove(journal->Path());
  }
  EXPECT_TRUE(owner_->ReserveSession(Context::Background(), kSession).has_value());
}

TEST_F(ManagedSessionOwnershipTest, StopThatLeftARouteJournalIsNotConfirmed) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  ASSERT_TRUE(route_->Begin(recovery::testing::ProfileRecord()).has_value());
  ExpectError(owner_->ConfirmStopped(ctx, kSession), journal::ErrRecoveryBlocked);
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
  // The route journal is still pending, yet the answer is Busy and not Blocked: Begin refuses the
  // connect turn before the gate is asked.
  ExpectError(owner_->ReserveSession(ctx, "tx-next"), ownership::ErrNetworkLifecycleBusy);
  // Once the journal is gone the stop is confirmed.
  fsys::remove(route_->Path());
  EXPECT_TRUE(owner_->ConfirmStopped(ctx, kSession).has_value());
}

TEST_F(ManagedSessionOwnershipTest, UnreadableJournalGivesItsLoadError) {
  // Two keys that differ only in letter case. The journal refuses to load this, and its error
  // comes back in place of ErrRecoveryBlocked.
  fs::TestTempDir::Write(dns6_->Path(), R"({"schema":1,"Schema":1})");
  Status reserved = owner_->ReserveSession(Context::Background(), kSession);
  ExpectError(reserved, journal::ErrRecoveryInvalid);
  EXPECT_EQ(lifecycle_->ActiveSession(), "");
}

TEST_F(ManagedSessionOwnershipTest, ConfirmWithoutOrWithAnotherSessionIsAMismatch) {
  const Context ctx = Context::Background();
  ExpectError(owner_->ConfirmStopped(ctx, kSession), journal::ErrRecoveryIDMismatch);
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  // A mismatch must leave the held session registered, which the last line of the test checks.
  ExpectError(owner_->ConfirmStopped(ctx, "tx-other"), journal::ErrRecoveryIDMismatch);
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
}

TEST_F(ManagedSessionOwnershipTest, IdsFollowTheRecoveryIdRule) {
  const Context ctx = Context::Background();
  // The ids are one character too long, empty, and split by a space. No session is registered, yet
  // ConfirmStopped answers Invalid and not IDMismatch, so the form of the id is judged first.
  for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("tx 1")}) {
    ExpectError(owner_->ReserveSession(ctx, id), journal::ErrRecoveryInvalid);
    ExpectError(owner_->ConfirmStopped(ctx, id), journal::ErrRecoveryInvalid);
  }
  EXPECT_EQ(lifecycle_->ActiveSession(), "");
  // With the 129 characters refused above, this pins the limit from both sides: 128 is still
  // accepted.
  const std::string longest(128, '_');
  ASSERT_TRUE(owner_->ReserveSession(ctx, longest).has_value());
  EXPECT_TRUE(owner_->ConfirmStopped(ctx, longest).has_value());
}

TEST_F(ManagedSessionOwnershipTest, CancelledContextFailsBeforeAnyJournalIsRead) {
  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  // Read, this journal would give its own refusal.
  fs::TestTempDir::Write(route_->Path(), "{");
  // Both calls run while the list is built. The text compared is the context's own error, so
  // neither call got as far as the broken route journal.
  for (Status status :
       {owner_->ReserveSession(ended.ctx, kSession), owner_->ConfirmStopped(ended.ctx, kSession)}) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Text(), "context canceled");
  }
}

TEST_F(ManagedSessionOwnershipTest, ConfirmedStopThroughTheManagersInterface) {
  // Calling through the base reference checks that the interface reaches the overrides.
  engine::ManagedTunnelOwnership& as_manager_sees_it = *owner_;
  ASSERT_TRUE(as_manager_sees_it.ReserveSession(Context::Background(), kSession).has_value());
  EXPECT_TRUE(as_manager_sees_it.ConfirmStopped(Context::Background(), kSession).has_value());
  ExpectTokenFree();
}

TEST_F(ManagedSessionOwnershipTest, JournalSetsAreChecked) {
  auto filter = filter::TrafficFilterJournal::New(dir_ / "network.filter.recovery.json").value();
  // Differs from the IPv4 DNS journal's path only in letter case, which counts as the same path.
  auto clashing =
      filter::TrafficFilterJournal::New(dir_ / "NETWORK.DNS.IPV4.recovery.json").value();
  auto third = dns::NewDNSRecoveryJournal(dir_ / "third.json").value();
  struct Case {
    const char* name;
    Result<std::shared_ptr<ManagedSessionOwnership>> made;
    bool ok;
  };
  // Every ownership is made while the array is built. They can share one lifecycle because making
  // an ownership opens no turn.
  const Case cases[] = {
      {"with filter",
       NewManagedSessionOwnershipWithTrafficFilter(lifecycle_, route_, filter, {dns4_, dns6_}),
       true},
      {"filter path is a DNS path in other case",
       NewManagedSessionOwnershipWithTrafficFilter(lifecycle_, route_, clashing, {dns4_, dns6_}),
       false},
      {"no filter", NewManagedSessionOwnershipWithTrafficFilter(lifecycle_, route_, nullptr, {}),
       false},
      {"three DNS journals", NewManagedSessionOwnership(lifecycle_, route_, {dns4_, dns6_, third}),
       false},
      {"missing DNS journal", NewManagedSessionOwnership(lifecycle_, route_, {dns4_, nullptr}),
       false},
      {"the same DNS journal twice", NewManagedSessionOwnership(lifecycle_, route_, {dns4_, dns4_}),
       false},
      {"no route journal", NewManagedSessionOwnership(lifecycle_, nullptr, {dns4_}), false},
      {"no lifecycle", NewManagedSessionOwnership(nullptr, route_, {dns4_}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.made.has_value(), c.ok);
    if (!c.made) {
      EXPECT_TRUE(c.made.error().Is(journal::ErrRecoveryInvalid));
    }
  }
}

TEST_F(ManagedSessionOwnershipTest, UnreadableFilterJournalRefuses) {
  auto filter = filter::TrafficFilterJournal::New(dir_ / "network.filter.recovery.json").value();
  auto with_filter =
      NewManagedSessionOwnershipWithTrafficFilter(lifecycle_, route_, filter, {dns4_}).value();
  // The file is broken only after the ownership was made, so the refusal shows that journals are
  // read when a step asks the gate and not just at construction.
  fs::TestTempDir::Write(filter->Path(), "{");
  ExpectError(with_filter->ReserveSession(Context::Background(), kSession),
              journal::ErrRecoveryInvalid);
  EXPECT_EQ(lifecycle_->ActiveSession(), "");
}

TEST_F(ManagedSessionOwnershipTest, MissingPartsAreInvalid) {
  // Admits everything, so the errors below can come only from the null checks.
  struct Open : SessionAdmission {
    Status Allow(const Context&) const override { return OkStatus(); }
  };
  auto gate = std::make_shared<Open>();
  ExpectError(NewManagedSessionOwnership(nullptr, gate).error(), journal::ErrRecoveryInvalid);
  ExpectError(NewManagedSessionOwnership(lifecycle_, nullptr).error(), journal::ErrRecoveryInvalid);
  // The factory would refuse these nulls; the constructor lets them in, which is how the checks
  // inside the two methods are reached.
  ManagedSessionOwnership hollow(nullptr, nullptr);
  ExpectError(hollow.ReserveSession(Context::Background(), kSession), journal::ErrRecoveryInvalid);
  ExpectError(hollow.ConfirmStopped(Context::Background(), kSession), journal::ErrRecoveryInvalid);
}

}  // namespace
}  // namespace vantora::networkhost::managed
