/*
 * Seeds a test machine with interfaces, addresses and routes, then checks which IPv4 networks are
 * read back from it. One test feeds the result to chooseVuruTunIPv4, so the list is also checked
 * for what it leads to. The last one makes the reads fail and expects the original error to reach
 * the caller.
 */
#include "client/runtime/vuru/prepare/occupied.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/lan.h"

namespace vantora::vuru {
namespace {

using platform::net_test::NetSeed;

std::vector<std::string> Texts(const std::vector<netaddr::Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const netaddr::Prefix& prefix : prefixes) out.push_back(prefix.ToString());
  return out;
}

class OccupiedTest : public ::testing::Test {
 protected:
  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

// The IPv6 address and route rows are seeded so that the family filter has something to drop in
// both reads.
TEST_F(OccupiedTest, ReadsInterfaceNetworksThenRouteDestinations) {
  ASSERT_TRUE(NetSeed()
                  .Interface({.index = 7, .metric6 = 25})
                  .Address(7, "10.0.0.23/24")
                  .Address(7, "fe80::1/64")
                  .Address(7, "2001:db8::23/64")
                  .Route({.destination = "0.0.0.0/0", .index = 7, .next_hop = "10.0.0.1"})
                  .Route({.destination = "172.31.255.2/32", .index = 7, .next_hop = "10.0.0.1"})
                  .Route({.destination = "2001:db8::/64", .index = 7})
                  .Apply(ctx_));
  Result<std::vector<netaddr::Prefix>> occupied = vuruOccupiedIPv4Networks(ctx_);
  ASSERT_TRUE(occupied.has_value()) << occupied.error().Text();
  std::vector<std::string> texts = Texts(*occupied);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "10.0.0.0/24");
  // Looked up by search rather than by position, so the order among the routes does not matter.
  for (const char* want : {"0.0.0.0/0", "172.31.255.2/32"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
  }
  // A colon appears in the text of IPv6 prefixes and not in that of IPv4 ones.
  for (const std::string& text : texts) EXPECT_EQ(text.find(':'), std::string::npos) << text;
}

struct MachineCase {
  std::string name;
  std::vector<std::string> addresses;
  std::vector<std::string> routes;
  std::string want;  // empty: "vuru_tun_address_unavailable"
};

TEST_F(OccupiedTest, TheChoiceAvoidsTheMachinesNetworks) {
  const std::vector<MachineCase> cases = {
      {"LAN 10.0.0.0/24", {"10.0.0.23/24"}, {"0.0.0.0/0"}, "172.31.255.1/30"},
      {"LAN and a host route",
       {"10.0.0.23/24"},
       {"0.0.0.0/0", "172.31.255.2/32"},
       "172.30.255.1/30"},
      {"the three private blocks", {"10.1.2.3/8", "172.16.0.9/12", "192.168.1.5/16"}, {}, ""},
  };
  for (const MachineCase& c : cases) {
    NetSeed seed;
    seed.Interface({.index = 7});
    for (const std::string& address : c.addresses) seed.Address(7, address);
    for (const std::string& route : c.routes) {
      seed.Route({.destination = route, .index = 7, .next_hop = "10.0.0.1"});
    }
    ASSERT_TRUE(seed.Apply(ctx_)) << c.name;
    Result<std::vector<netaddr::Prefix>> occupied = vuruOccupiedIPv4Networks(ctx_);
    ASSERT_TRUE(occupied.has_value()) << c.name;
    Result<netaddr::Prefix> chosen = chooseVuruTunIPv4(*occupied);
    if (c.want.empty()) {
      ASSERT_FALSE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen.error().Code(), kTunAddressUnavailable);
    } else {
      ASSERT_TRUE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen->ToString(), c.want) << c.name;
    }
  }
}

// The Windows code must still be found on the error, which holds because vuruOccupiedIPv4Networks
// returns the error of the failed read as it is.
TEST_F(OccupiedTest, PassesOnTheFailuresOfItsReads) {
  ASSERT_TRUE(NetSeed().Interface({.index = 7}).Address(7, "10.0.0.23/24").Apply(ctx_));
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpUnicastAddresses), win::kErrorAccessDenied)));
  Result<std::vector<netaddr::Prefix>> occupied = vuruOccupiedIPv4Networks(ctx_);
  ASSERT_FALSE(occupied.has_value());
  EXPECT_TRUE(occupied.error().HasWinCode(win::kErrorAccessDenied)) << occupied.error().Text();

  ScopedContext cancelled = WithCancel(ctx_);
  cancelled.cancel.Cancel();
  // The fault rule is not lifted in between. The context is checked before the first read, so the
  // cancellation is what comes back.
  occupied = vuruOccupiedIPv4Networks(cancelled.ctx);
  ASSERT_FALSE(occupied.has_value());
  EXPECT_TRUE(occupied.error().Is(kContextCanceled));
}

}  // namespace
}  // namespace vantora::vuru
