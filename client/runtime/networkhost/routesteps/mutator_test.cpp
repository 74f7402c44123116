/*
 * Checks how a bound route becomes a forward-table row and how that row reaches the emulated
 * system. The fixture tests run against a machine with an uplink on index 7 and a tunnel on index
 * 12, and follow a route through row building, binding to the adapter's LUID, and the add or
 * delete. Call counters show that a refused route stops before the system is asked to change
 * anything. The row tests at the end need no machine, because building a row reads only the route
 * itself.
 */
#include "client/runtime/networkhost/routesteps/mutator.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/routes/errors.h"
#include "client/runtime/networkhost/routesteps/test_support.h"

namespace vantora::networkhost::routes {
namespace {

using platform::ForwardRow;
using testing::CallCounter;
using testing::kTunnelID;
using testing::kTunnelLuid;
using testing::kUplinkID;
using testing::Route;
using testing::TableLines;

class MutatorTest : public ::testing::Test {
 protected:
  // Before each test the table holds one route, the uplink's default; the table checks below count
  // on that.
  void SetUp() override { ASSERT_TRUE(testing::UplinkAndTunnel().Apply(ctx_)); }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
  SystemRouteMutator mutator_;
};

TEST_F(MutatorTest, HalfDefaultBecomesAnOnLinkRowOnTheTunnelLuid) {
  const BoundRoute route = Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID);
  auto row = makeWindowsRouteRow(route);
  ASSERT_TRUE(row) << row.error().Text();
  // The fresh row still carries the index; binding then swaps it for the LUID.
  EXPECT_EQ(row->interface_index, 12u);
  ASSERT_TRUE(bindWindowsRouteIdentity(ctx_, route, *row));
  EXPECT_EQ(row->interface_luid, kTunnelLuid);
  EXPECT_EQ(row->interface_index, 0u);

  ASSERT_TRUE(mutator_.AddRoute(ctx_, route));
  auto table = platform::ForwardTable(ctx_, platform::IpFamily::kIpv4);
  ASSERT_TRUE(table);
  // The seeded default route and the new one. The added row is read from the end of the table.
  ASSERT_EQ(table->size(), 2u);
  const ForwardRow& added = table->back();
  EXPECT_EQ(added.destination.ToString(), "0.0.0.0/1");
  EXPECT_EQ(added.destination.prefix_length, 1);
  EXPECT_EQ(added.next_hop, platform::SockAddrInet::Unspecified(platform::IpFamily::kIpv4));
  EXPECT_EQ(added.metric, 1u);
  EXPECT_EQ(added.protocol, 3u);
  EXPECT_EQ(added.interface_luid, kTunnelLuid);
  // The row was sent with index 0, so the 12 read back was filled in by the table from the LUID.
  EXPECT_EQ(added.interface_index, 12u);
  // A plain row sets no lifetime of its own and so does not expire; only the expiring variant
  // does.
  EXPECT_EQ(added.valid_lifetime, platform::kInfiniteLifetime);
  EXPECT_FALSE(added.immortal);

  ASSERT_TRUE(mutator_.DeleteRoute(ctx_, route));
  // The delete builds its row from the same route and removes just that one, leaving the default
  // route in place.
  EXPECT_EQ(TableLines(ctx_), std::vector<std::string>{"0.0.0.0/0 7 192.168.1.1"});
}

TEST_F(MutatorTest, ForeignAdapterOnTheIndexGetsNoRouteCall) {
  // The route names the uplink's GUID but index 12 holds the tunnel adapter: the index has
  // passed to another adapter since the route was bound.
  const BoundRoute route = Route("0.0.0.0/1", kOwnerTunnel, 12, kUplinkID);
  CallCounter creates(platform::kOpRouteCreate);
  CallCounter deletes(platform::kOpRouteDelete);
  const std::vector<std::string> before = TableLines(ctx_);

  // The index lookup succeeds, but the GUID found there is the tunnel's and not the one the route
  // names. Going by the index alone would have put the route on the wrong adapter.
  Status added = mutator_.AddRoute(ctx_, route);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(ErrInterfaceIdentityUnavailable)) << added.error().Text();
  // Deleting is bound the same way, so a route of the adapter now on that index can't be removed
  // by mistake.
  Status deleted = mutator_.DeleteRoute(ctx_, route);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(ErrInterfaceIdentityUnavailable)) << deleted.error().Text();
  EXPECT_EQ(creates.Calls(), 0u);
  EXPECT_EQ(deletes.Calls(), 0u);
  EXPECT_EQ(TableLines(ctx_), before);
}

TEST_F(MutatorTest, RouteWithoutGuidBindsToWhateverAdapterHoldsTheIndex) {
  // An empty GUID skips the identity comparison only; the adapter must still have the right index,
  // a LUID and a valid GUID.
  ASSERT_TRUE(mutator_.AddRoute(ctx_, Route("128.0.0.0/1", kOwnerTunnel, 12, "")));
  auto got =
      platform::GetRoute(ctx_, *makeWindowsRouteRow(Route("128.0.0.0/1", kOwnerTunnel, 12, "")));
  // The row used for this lookup is not bound and carries only index 12, yet it finds the route
  // that was added by LUID.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->interface_luid, kTunnelLuid);
}

TEST_F(MutatorTest, UnknownIndexGivesTheInterfaceLookupError) {
  // No adapter holds index 40. The lookup's own error comes back, so a missing interface can be
  // told apart from one whose identity does not match.
  Status added = mutator_.AddRoute(ctx_, Route("0.0.0.0/1", kOwnerTunnel, 40, kTunnelID));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().HasWinCode(win::kErrorFileNotFound)) << added.error().Text();
}

TEST_F(MutatorTest, RefusedRouteMakesNoPlatformCall) {
  CallCounter creates(platform::kOpRouteCreate);
  // A tunnel route may not have a gateway; a destination with host bits set is not a route.
  for (const BoundRoute& route : {Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID, "10.64.0.1"),
                                  Route("0.0.0.1/1", kOwnerTunnel, 12, kTunnelID)}) {
    Status added = mutator_.AddRoute(ctx_, route);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().Is(ErrRouteSnapshotInvalid)) << added.error().Text();
  }
  EXPECT_EQ(creates.Calls(), 0u);
}

TEST_F(MutatorTest, ExistingAndMissingRoutesCarryThePlatformCode) {
  const BoundRoute route = Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID);
  ASSERT_TRUE(mutator_.AddRoute(ctx_, route));
  // Adding twice is an error and not a silent success. The platform's code survives the wrapping,
  // so a caller can recognise an existing route and decide for itself.
  Status again = mutator_.AddRoute(ctx_, route);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("create route 0.0.0.0/1: ")) << again.error().Text();
  EXPECT_TRUE(again.error().HasWinCode(win::kErrorObjectAlreadyExists)) << again.error().Text();

  ASSERT_TRUE(mutator_.DeleteRoute(ctx_, route));
  // The same holds for a route that is already gone: the code for "not found" stays readable
  // behind the text prefix.
  Status gone = mutator_.DeleteRoute(ctx_, route);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("delete route 0.0.0.0/1: ")) << gone.error().Text();
  EXPECT_TRUE(gone.error().HasWinCode(win::kErrorNotFound)) << gone.error().Text();
}

TEST_F(MutatorTest, ContextEndedBeforeTheCallChangesNothing) {
  ScopedContext scoped = WithCancel(ctx_);
  // Cancelled before the call, so the first context check stops the add before a row is even
  // built.
  scoped.cancel.Cancel();
  CallCounter creates(platform::kOpRouteCreate);
  Status added = mutator_.AddRoute(scoped.ctx, Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID));
  ASSERT_FALSE(added);
  // The text has no "create route" prefix, because only errors of the create call itself are
  // wrapped.
  EXPECT_EQ(added.error().Text(), "context canceled");
  EXPECT_EQ(creates.Calls(), 0u);
}

TEST(RouteRowTest, Ipv6NextHopsAndZones) {
  const BoundRoute on_link = Route("::/1", kOwnerTunnel, 12, kTunnelID);
  auto row = makeWindowsRouteRow(on_link);
  ASSERT_TRUE(row) << row.error().Text();
  // An on-link IPv6 route gets the unspecified IPv6 address; an IPv4 next hop would not match the
  // family of the destination.
  EXPECT_EQ(row->next_hop, platform::SockAddrInet::Unspecified(platform::IpFamily::kIpv6));
  EXPECT_EQ(row->destination.prefix_length, 1);

  auto zoned = makeWindowsRouteRow(
      Route("2001:db8::5/128", kOwnerEndpointBypass, 14, kUplinkID, "fe80::1%14"));
  ASSERT_TRUE(zoned) << zoned.error().Text();
  EXPECT_EQ(zoned->next_hop.family, platform::IpFamily::kIpv6);
  // The zone after the percent sign is all digits, so "14" becomes scope id 14.
  EXPECT_EQ(zoned->next_hop.scope_id, 14u);

  auto named = makeWindowsRouteRow(
      Route("2001:db8::5/128", kOwnerEndpointBypass, 14, kUplinkID, "fe80::1%eth0"));
  ASSERT_FALSE(named);
  // An interface name is not looked up: a zone must be a number, and the message quotes the one
  // that was refused.
  EXPECT_EQ(named.error().Text(), "invalid IPv6 route zone \"eth0\"");
}

TEST(RouteRowTest, ExpiringRowLifetimes) {
  const BoundRoute route = Route("0.0.0.0/1", kOwnerTunnel, 12, kTunnelID);
  auto row = makeWindowsExpiringRouteRow(route, 30);
  ASSERT_TRUE(row) << row.error().Text();
  // Both lifetimes take the same value, so the route stays preferred until it expires.
  EXPECT_EQ(row->valid_lifetime, 30u);
  EXPECT_EQ(row->preferred_lifetime, 30u);
  EXPECT_FALSE(row->immortal);
  EXPECT_EQ(row->metric, 1u);
  // The values just outside the range on either side: 0 would mean no lifetime at all, and 3601 is
  // one second too long.
  for (uint32_t lifetime : {0u, 3601u}) {
    auto refused = makeWindowsExpiringRouteRow(route, lifetime);
    ASSERT_FALSE(refused) << lifetime;
    EXPECT_TRUE(refused.error().Is(ErrRoutePlanInvalid)) << refused.error().Text();
  }
  // The upper bound itself is allowed.
  EXPECT_TRUE(makeWindowsExpiringRouteRow(route, 3600));
}

}  // namespace
}  // namespace vantora::networkhost::routes
