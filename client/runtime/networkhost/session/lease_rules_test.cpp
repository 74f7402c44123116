/*
 * Tests the lease rules at two levels: altered rows go straight to the ownership check, and a
 * fixture creates an entry in the emulated route table and renews it there. The fixture's contexts
 * run on one manual clock, so a lifetime runs down when a test advances it, not with real time.
 * Where a refusal must write nothing, the test reads the table again afterwards.
 */
#include "client/runtime/networkhost/session/lease_rules.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::session {
namespace {

using namespace std::chrono_literals;
using platform::ForwardRow;

TEST(LeaseRulesTest, OnlyAnEntryThatStillLooksLeasedPasses) {
  // Protocol and the immortal flag are not set here, so the passing cases rely on the initialized
  // row being mortal and having the protocol the check demands.
  ForwardRow leased = platform::InitializeForwardRow();
  leased.metric = 1;
  // A partly used lease: the bound is an upper one, so 12 and 30 pass while 31 fails.
  leased.valid_lifetime = leased.preferred_lifetime = 12;
  struct Case {
    const char* name;
    void (*change)(ForwardRow&);
    bool ok;
  };
  const Case cases[] = {
      {"as leased", [](ForwardRow&) {}, true},
      {"full lifetime", [](ForwardRow& r) { r.valid_lifetime = 30; }, true},
      {"immortal", [](ForwardRow& r) { r.immortal = true; }, false},
      {"infinite", [](ForwardRow& r) { r.valid_lifetime = platform::kInfiniteLifetime; }, false},
      {"longer lifetime", [](ForwardRow& r) { r.valid_lifetime = 31; }, false},
      {"other metric", [](ForwardRow& r) { r.metric = 5; }, false},
      {"other protocol", [](ForwardRow& r) { r.protocol = 2; }, false},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so no change carries over into the next case.
    ForwardRow row = leased;
    c.change(row);
    Status s = CheckLeasedEntry(row, kLeaseLifetimeSeconds);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!c.ok && !s) {
      EXPECT_TRUE(s.error().Is(routes::ErrRouteOwnershipUncertain)) << c.name;
    }
  }
}

// Renewal against the emulated route table, whose leased routes expire on the test's clock.
class RenewLeasedRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::net_test::NetSeed()
                    .Interface({.index = 12, .name = "vantora0"})
                    .Address(12, "198.18.97.1/30")
                    .Apply(ctx_));
    leased_ = platform::InitializeForwardRow();
    leased_.interface_index = 12;
    leased_.destination = *platform::IpPrefixRow::From(*netaddr::Prefix::Parse("0.0.0.0/1"));
    leased_.next_hop = platform::SockAddrInet::Unspecified(leased_.destination.prefix.family);
    leased_.metric = 1;
    leased_.valid_lifetime = leased_.preferred_lifetime = kLeaseLifetimeSeconds;
    ASSERT_TRUE(platform::CreateRoute(ctx_, leased_));
  }

  platform::machine_test::TempMachineRoot root_;
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  ForwardRow leased_;
};

TEST_F(RenewLeasedRouteTest, RenewalsKeepTheRouteAliveAndItExpiresWithoutThem) {
  // Six steps of 10 s make 60 s, twice the lifetime; an unrenewed route would be gone by the third
  // step.
  for (int i = 0; i < 6; ++i) {
    clock_.Advance(kLeaseRenewalInterval);
    ASSERT_TRUE(RenewLeasedRoute(ctx_, leased_, kLeaseLifetimeSeconds)) << i;
  }
  Result<ForwardRow> got = platform::GetRoute(ctx_, leased_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->valid_lifetime, kLeaseLifetimeSeconds);

  // A whole lifetime passes without renewal, so the entry is gone at exactly 30 s and the renewal
  // already fails at its read.
  clock_.Advance(std::chrono::seconds(kLeaseLifetimeSeconds));
  Status late = RenewLeasedRoute(ctx_, leased_, kLeaseLifetimeSeconds);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().HasWinCode(win::kErrorNotFound)) << late.error().Text();
}

TEST_F(RenewLeasedRouteTest, ARouteMadeImmortalByAnotherPartyIsLeftAlone) {
  // The rule ties the other party's change to a route read, so it lands during the renewal itself
  // and the refusal must come from the row just read, not from leased_.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::MutateRule(std::string(platform::kOpRouteGet), 1,
                           R"({"set_route": {"destination": "0.0.0.0/1", "index": 12, "metric": 1,
             "immortal": true}})")));
  Status s = RenewLeasedRoute(ctx_, leased_, kLeaseLifetimeSeconds);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(routes::ErrRouteOwnershipUncertain));

  // Not written back: the other party's entry stays as it made it.
  Result<ForwardRow> got = platform::GetRoute(ctx_, leased_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->immortal);
  // A write back would have left 30 here.
  EXPECT_EQ(got->valid_lifetime, platform::kInfiniteLifetime);
}

TEST_F(RenewLeasedRouteTest, ARouteDeletedByAnotherPartyIsNotFound) {
  ASSERT_TRUE(
      platform::ApplyNetPatch(R"({"delete_route": {"destination": "0.0.0.0/1", "index": 12}})"));
  Status s = RenewLeasedRoute(ctx_, leased_, kLeaseLifetimeSeconds);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorNotFound)) << s.error().Text();
}

TEST_F(RenewLeasedRouteTest, AnEndedContextWritesNothing) {
  clock_.Advance(kLeaseRenewalInterval);
  // Cancelling the derived context leaves ctx_ usable for the read below.
  ScopedContext ended = WithCancel(ctx_);
  ended.cancel.Cancel();
  EXPECT_FALSE(RenewLeasedRoute(ended.ctx, leased_, kLeaseLifetimeSeconds));
  Result<ForwardRow> got = platform::GetRoute(ctx_, leased_);
  ASSERT_TRUE(got) << got.error().Text();
  // The 10 s that passed stay used up: 20 is left, where a renewal would have put back 30.
  EXPECT_EQ(got->valid_lifetime, kLeaseLifetimeSeconds - 10);
}

}  // namespace
}  // namespace vantora::networkhost::session
