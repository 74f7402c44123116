/*
 * Checks the default record, the way given options are laid over it, and the form of the built-in
 * tables. The table checks guard against slips that still compile, such as a repeated entry or a
 * size larger than the list of names.
 */
#include "client/runtime/engine/xraytun/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "client/runtime/engine/xraytun/ip.h"

namespace vantora::engine {
namespace {

using ::testing::ElementsAre;

TEST(XrayTunOptions, Defaults) {
  XrayTunOptions o = DefaultXrayTunOptions();
  EXPECT_EQ(o.AdapterName, "Vantora");
  EXPECT_EQ(o.AdapterDesc, "Wintun");
  EXPECT_EQ(o.MTU, 1420u);
  EXPECT_THAT(o.Gateway, ElementsAre("10.0.0.1/24"));
  EXPECT_TRUE(o.DNSServers.empty());
  EXPECT_THAT(o.AutoSystemRoutingTable, ElementsAre("0.0.0.0/0"));
  EXPECT_EQ(o.AutoOutboundsInterface, "auto");
  EXPECT_THAT(o.AutoSystemWfpBlockLeak, ElementsAre("dns", "misconfigtun"));
  EXPECT_EQ(o.BlockIPv6, true);
  EXPECT_THAT(o.ExcludeRoutes, ElementsAre("100.64.0.0/10"));
  EXPECT_EQ(o.TransportProtocol, "auto");
  EXPECT_EQ(o.LanBypass, true);
  EXPECT_EQ(o.GameBypass, true);
  EXPECT_EQ(o.KeepExistingInbounds, true);
  EXPECT_FALSE(o.ServerProcessBypass);
}

// Appending to one record must not show up in the next one or in the table behind it.
TEST(XrayTunOptions, DefaultRecordsAreIndependent) {
  XrayTunOptions a = DefaultXrayTunOptions();
  a.ExcludeRoutes.push_back("192.0.2.0/24");
  EXPECT_THAT(DefaultXrayTunOptions().ExcludeRoutes, ElementsAre("100.64.0.0/10"));
  EXPECT_EQ(DefaultTunExcludeRoutes.size(), 1u);
}

// Zero MTU and an empty gateway count as not given, so the defaults return. The false flag is a
// real value and must survive, and the extra route lands after the default one.
TEST(XrayTunOptions, LayingOverDefaults) {
  XrayTunOptions given;
  given.MTU = 0;
  given.Gateway = {};
  given.ExcludeRoutes = {"192.0.2.0/24"};
  given.LanBypass = false;
  given.AdapterName = "Work";
  XrayTunOptions o = ResolveXrayTunOptions(&given);
  EXPECT_EQ(o.MTU, 1420u);
  EXPECT_THAT(o.Gateway, ElementsAre("10.0.0.1/24"));
  EXPECT_THAT(o.ExcludeRoutes, ElementsAre("100.64.0.0/10", "192.0.2.0/24"));
  EXPECT_EQ(o.LanBypass, false);
  EXPECT_EQ(o.GameBypass, true);  // absent counts as true
  EXPECT_EQ(o.AdapterName, "Work");

  // A record made from the defaults brings the default exclude route a second time.
  XrayTunOptions defaults = DefaultXrayTunOptions();
  EXPECT_THAT(ResolveXrayTunOptions(&defaults).ExcludeRoutes,
              ElementsAre("100.64.0.0/10", "100.64.0.0/10"));
  EXPECT_THAT(ResolveXrayTunOptions(nullptr).ExcludeRoutes, ElementsAre("100.64.0.0/10"));
}

// The route order is checked too, since ElementsAre compares position by position.
TEST(XrayTunOptions, TablesHaveTheirForm) {
  EXPECT_THAT(DefaultTunLANRoutes, ElementsAre("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                               "127.0.0.0/8", "169.254.0.0/16"));
  std::set<std::string_view> domains;
  for (std::string_view entry : DefaultGameBypassDomains) {
    ASSERT_TRUE(entry.starts_with("domain:")) << entry;
    // Skips the seven characters of "domain:", leaving the bare name.
    std::string_view base = entry.substr(7);
    EXPECT_NE(base.find('.'), std::string_view::npos) << entry;
    // Rules out capitals, a second prefix, a path or a stray blank inside the name.
    EXPECT_EQ(base.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:/ "), std::string_view::npos);
    EXPECT_TRUE(domains.insert(entry).second) << "repeated " << entry;
  }
  EXPECT_EQ(domains.size(), 47u);
  std::set<std::string_view> processes;
  for (std::string_view name : DefaultGameBypassProcesses) {
    EXPECT_TRUE(name.ends_with(".exe")) << name;
    processes.insert(name);
  }
  // The set drops repeats, so 60 names here means that no two table entries are equal.
  EXPECT_EQ(processes.size(), 60u);
  // Each discovery route has to parse as a prefix.
  for (std::string_view route : DefaultTunLANDiscoveryRoutes) EXPECT_TRUE(ParseConfigPrefix(route));
}

}  // namespace
}  // namespace vantora::engine
