/*
 * Starts the leased profile routes on the fixture's route machine and reads back the table, the
 * journal and the call counts. One test follows a successful start through to its close. The
 * others make the start fail at the argument checks or at the GUID comparison, and use the counts
 * to prove that later steps were not reached.
 */
#include "client/runtime/networkhost/session/profile_routes.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/session/test_support.h"

namespace vantora::networkhost::session {
namespace {

using routes::testing::kTunnelID;

class ProfileRoutesTest : public testing::RouteMachineTest {
 protected:
  LeasedProfileStart Start(std::string_view endpoint, std::string_view tunnel,
                           std::string_view tunnel_id = kTunnelID) {
    return StartLeasedProfileIPv4Routes(
        ctx_, journal_.get(), netaddr::Address::Parse(endpoint).value(),
        netaddr::Prefix::Parse(tunnel, {.allow_host_bits = true}).value(), 12, tunnel_id,
        [this](const Context& ctx) {
          // Counting here lets a test show that a refusal came before the interface table was
          // read.
          ++interface_reads_;
          return inventory::SnapshotInterfaces(ctx);
        });
  }

  int interface_reads_ = 0;
};

TEST_F(ProfileRoutesTest, ThreeLeasedRowsWithTheirLifetimeMetricAndProtocol) {
  LeasedProfileStart start = Start("203.0.113.5", "198.18.97.1/30");
  ASSERT_TRUE(start.error) << start.error.error().Text();
  EXPECT_EQ(start.report.Phase, routes::kPhaseCommitted);
  EXPECT_EQ(Table(),
            (std::vector<std::string>{"0.0.0.0/0 7 192.168.1.1", "203.0.113.5/32 7 192.168.1.1",
                                      "0.0.0.0/1 12 0.0.0.0", "128.0.0.0/1 12 0.0.0.0"}));
  Result<std::vector<platform::ForwardRow>> rows =
      platform::ForwardTable(ctx_, platform::IpFamily::kIpv4);
  ASSERT_TRUE(rows);
  // Row 0 is the default route, which is not leased, so the lifetime checks start with the host
  // route.
  for (size_t i = 1; i < rows->size(); ++i) {
    const platform::ForwardRow& row = (*rows)[i];
    EXPECT_EQ(row.valid_lifetime, 30u) << i;
    EXPECT_EQ(row.preferred_lifetime, 30u) << i;
    EXPECT_FALSE(row.immortal) << i;
    EXPECT_EQ(row.metric, 1u) << i;
    EXPECT_EQ(row.protocol, platform::kRouteProtocolNetMgmt) << i;
  }
  routes::TransactionResult closed = start.session->Close(ctx_);
  ASSERT_TRUE(closed.error) << closed.error.error().Text();
  // Closing must remove the routes itself; the seeded table has to be back without waiting for
  // them to expire.
  EXPECT_EQ(Table(), testing::kSeededTable);
}

TEST_F(ProfileRoutesTest, PreconditionsRefuseBeforeAnythingIsReadOrWritten) {
  struct Case {
    const char* endpoint;
    const char* tunnel;
    std::string tunnel_id;
  };
  std::string upper(kTunnelID);
  // Uppercase hex names the same GUID but is not canonical text. The cast matters because toupper
  // is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"203.0.113.5", "198.18.97.2/30", std::string(kTunnelID)},
      {"203.0.113.5", "198.18.97.1/29", std::string(kTunnelID)},
      {"198.18.97.3", "198.18.97.1/30", std::string(kTunnelID)},
      {"127.0.0.1", "198.18.97.1/30", std::string(kTunnelID)},
      {"169.254.1.1", "198.18.97.1/30", std::string(kTunnelID)},
      {"255.255.255.255", "198.18.97.1/30", std::string(kTunnelID)},
      {"::ffff:203.0.113.5", "198.18.97.1/30", std::string(kTunnelID)},
      {"203.0.113.5", "198.18.97.1/30", upper},
  };
  for (const Case& c : cases) {
    LeasedProfileStart start = Start(c.endpoint, c.tunnel, c.tunnel_id);
    ASSERT_FALSE(start.error) << c.endpoint << " " << c.tunnel;
    EXPECT_TRUE(start.error.error().Is(routes::ErrRoutePlanInvalid))
        << c.endpoint << " " << c.tunnel;
    EXPECT_EQ(start.report.Phase, routes::kPhasePrepare);
  }
  // Checked after the loop, so a single read or write in any case would show.
  EXPECT_EQ(interface_reads_, 0);
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(Table(), testing::kSeededTable);
}

TEST_F(ProfileRoutesTest, ATunnelGuidTheTableDoesNotShowIsRefusedBeforeAnyRouteCall) {
  // The counters exist before the start, so they see every call it makes.
  routes::testing::CallCounter table_reads(platform::kOpForwardTable);
  routes::testing::CallCounter creates(platform::kOpRouteCreate);
  LeasedProfileStart start =
      Start("203.0.113.5", "198.18.97.1/30", "0b9c8d7e-0000-4000-8000-00000000beef");
  ASSERT_FALSE(start.error);
  // This GUID is well formed and passes the argument checks; it fails because the interface at
  // index 12 has another one.
  EXPECT_TRUE(start.error.error().Is(routes::ErrInterfaceIdentityUnavailable));
  EXPECT_EQ(start.report.Phase, routes::kPhasePrepare);
  EXPECT_EQ(table_reads.Calls(), 0u);
  EXPECT_EQ(creates.Calls(), 0u);
  EXPECT_FALSE(JournalExists());
}

}  // namespace
}  // namespace vantora::networkhost::session
