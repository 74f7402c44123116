// The overlay's rules as compiled, and what they let through a guard on the emulated engine.
#include "client/runtime/networkhost/protection/overlay.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/protection/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"

namespace vantora::networkhost::protection {
namespace {

using testing::kEngine;
using testing::kTunLuid;

using platform::WfpField;
using platform::WfpFilter;

// Differs from kTunLuid, so traffic placed on this adapter cannot match a permit that is tied to
// the tunnel.
constexpr uint64_t kPhysicalLuid = 0x0006'0000'0000'0007;

netaddr::Address Ip(std::string_view text) { return netaddr::Address::Parse(text).value(); }

std::vector<VuruEndpoint> Endpoints(size_t n) {
  std::vector<VuruEndpoint> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({netaddr::Address::FromV4(0xCB007100u + static_cast<uint32_t>(i % 200)),
                   static_cast<uint16_t>(443 + i), 6});
  }
  return out;
}

// The valid baseline that the tests vary: engine app id set, `direct` and `lan` off, no routed
// prefixes or services. Passing 0 as the LUID describes the state before the tunnel adapter
// exists.
OverlayInput Input(size_t endpoints, uint64_t luid = kTunLuid) {
  OverlayInput input;
  input.engine_app_id = platform::WfpAppIdFromFileName(kEngine).value();
  input.endpoints = Endpoints(endpoints);
  input.tunnel_luid = luid;
  return input;
}

// Keeps the order of the rules, so comparing the result with a list also checks the installation
// order.
std::vector<std::string> Names(const std::vector<WfpFilter>& rules) {
  std::vector<std::string> names;
  for (const WfpFilter& rule : rules) names.push_back(rule.name);
  return names;
}

TEST(OverlayTest, RuleCountsFollowTheInput) {
  OverlayInput everything = Input(3);
  everything.direct = true;
  everything.lan = true;
  everything.routed = {{netaddr::Prefix::Parse("100.127.0.0/16").value(), kPhysicalLuid}};
  everything.services = {{{1, 2, 3}, {kPhysicalLuid, kPhysicalLuid + 1}}};
  // Both switches are on, yet the expected count is 4: two endpoints and two DHCP rules. That pins
  // down that `direct`, like `lan`, adds nothing while the tunnel LUID is 0.
  OverlayInput no_tunnel = Input(2, 0);
  no_tunnel.lan = true;  // ignored without a tunnel
  no_tunnel.direct = true;
  struct Case {
    const char* name;
    OverlayInput input;
    size_t rules;
  };
  const Case cases[] = {
      {"one endpoint, tunnel", Input(1), 5},
      {"several endpoints before the tunnel", no_tunnel, 4},
      // 3 endpoints + 2 TUN + 2 direct + 28 LAN + 3 mesh + 4 per physical LUID + 2 DHCP.
      {"several endpoints, everything on", everything, 3 + 2 + 2 + 28 + 3 + 8 + 2},
      {"128 endpoints, tunnel", Input(128), 128 + 2 + 2},
  };
  const auto policy =
      crashguard::compileCrashGuardPolicy(crashguard::testing::GoodRecord()).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = CompileOverlay(crashguard::testing::GoodRecord(), c.input);
    ASSERT_TRUE(rules) << rules.error().Text();
    EXPECT_EQ(rules->size(), c.rules);
    // Starts empty for each case, so the insert below fails the test as soon as two rules of one
    // compilation share a key. Keys are not compared between cases.
    std::set<platform::WfpGuid> keys;
    for (const WfpFilter& rule : *rules) {
      EXPECT_EQ(rule.provider, policy.provider.key);
      EXPECT_EQ(rule.sublayer, policy.sublayer.key);
      EXPECT_EQ(rule.weight, platform::WfpWeight::Uint64(100));
      EXPECT_EQ(rule.action, platform::kWfpActionPermit);
      EXPECT_EQ(rule.flags, 0u);
      EXPECT_TRUE(keys.insert(rule.key).second);
    }
  }
  // The smallest overlay with a tunnel, 1 endpoint + 2 TUN + 2 DHCP = 5 rules, fixes the order as
  // well as the count. The two TUN rules share a name, so their layers are checked separately:
  // IPv4 first, then IPv6.
  auto one = CompileOverlay(crashguard::testing::GoodRecord(), Input(1)).value();
  EXPECT_EQ(Names(one),
            (std::vector<std::string>{std::string(kRuleEngineEndpoint), std::string(kRuleOwnedTun),
                                      std::string(kRuleOwnedTun), std::string(kRuleDhcpBroadcast),
                                      std::string(kRuleDhcpRenewal)}));
  EXPECT_EQ(one[1].layer, platform::kWfpLayerAleAuthConnectV4);
  EXPECT_EQ(one[2].layer, platform::kWfpLayerAleAuthConnectV6);
}

TEST(OverlayTest, RefusesBadInputWithoutRules) {
  // Each bad case starts from one valid endpoint and makes a single change, so a refusal can be
  // put down to that change. `lan` has to be on here because routed prefixes and services are
  // examined only with it.
  auto with = [](std::function<void(OverlayInput&)> change) {
    OverlayInput input = Input(1);
    input.lan = true;
    change(input);
    return input;
  };
  // Zones are allowed in parsing so that the zoned address gets as far as CompileOverlay, which is
  // what has to refuse it.
  auto endpoint = [&](std::string_view ip, uint16_t port, uint8_t proto) {
    return with([=](OverlayInput& in) {
      in.endpoints = {{netaddr::Address::Parse(ip, {.allow_zone = true}).value(), port, proto}};
    });
  };
  auto routed = [&](std::string_view prefix, uint64_t luid) {
    return with([=](OverlayInput& in) {
      in.routed = {{netaddr::Prefix::Parse(prefix, {.allow_host_bits = true}).value(), luid}};
    });
  };
  auto service = [&](std::vector<uint64_t> luids) {
    return with([=](OverlayInput& in) { in.services = {{{1}, luids}}; });
  };
  // One more than kMaxServicePhysicalLuids. The values run from 1 to 33, all non-zero and
  // distinct, so only their number can be the reason for the refusal.
  std::vector<uint64_t> many(33);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i + 1;
  struct Case {
    const char* name;
    OverlayInput input;
  };
  const Case cases[] = {
      {"no endpoints", Input(0)},
      {"129 endpoints", Input(129)},
      {"no app id", with([](OverlayInput& in) { in.engine_app_id.clear(); })},
      {"port 0", endpoint("203.0.113.1", 0, 6)},
      {"loopback", endpoint("127.0.0.1", 443, 6)},
      {"link-local", endpoint("169.254.1.1", 443, 6)},
      {"IPv4-mapped", endpoint("::ffff:203.0.113.1", 443, 6)},
      {"zoned", endpoint("2001:db8::1%eth0", 443, 6)},
      {"ICMP", endpoint("203.0.113.1", 443, 1)},
      {"unspecified", endpoint("0.0.0.0", 443, 17)},
      {"routed /9", routed("100.64.0.0/9", kPhysicalLuid)},
      {"routed outside the shared range", routed("10.0.0.0/16", kPhysicalLuid)},
      {"routed without interface", routed("100.127.0.0/16", 0)},
      {"33 physical LUIDs", service(many)},
      {"zero physical LUID", service({0})},
      {"repeated physical LUID", service({kPhysicalLuid, kPhysicalLuid})},
      {"service without app id", with([](OverlayInput& in) {
         in.services = {{{}, {1}}};
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = CompileOverlay(crashguard::testing::GoodRecord(), c.input);
    ASSERT_FALSE(rules);
    EXPECT_TRUE(rules.error().Is(journal::ErrRecoveryInvalid)) << rules.error().Text();
  }
  // Without LAN access the same bad exceptions are never looked at.
  OverlayInput lan_off = routed("10.0.0.0/16", 0);
  lan_off.lan = false;
  lan_off.services = {{{}, {0, 0}}};
  EXPECT_EQ(CompileOverlay(crashguard::testing::GoodRecord(), lan_off).value().size(), 5u);
}

TEST(OverlayTest, LanRulesKeepDnsPortsClosed) {
  OverlayInput input = Input(1);
  input.lan = true;
  auto rules = CompileOverlay(crashguard::testing::GoodRecord(), input).value();
  // A port counts as open when one LAN access rule has a remote port condition whose inclusive
  // range contains it. Rules with other names are skipped, so the engine endpoint on 443 cannot
  // influence the answer.
  auto opens = [&](uint16_t port) {
    for (const WfpFilter& rule : rules) {
      if (rule.name != kRuleLanAccess) continue;
      for (const platform::WfpCondition& c : rule.conditions) {
        if (c.field == WfpField::kRemotePort && c.value <= port && port <= c.range_high) {
          return true;
        }
      }
    }
    return false;
  };
  // The open ports probed sit directly beside the closed ones, as 52 and 54 do around 53, so a
  // range that starts or ends one port off is caught. 1 and 65535 check the outer ends.
  for (uint16_t port : {0, 53, 853}) EXPECT_FALSE(opens(port)) << port;
  for (uint16_t port : {1, 52, 54, 852, 854, 65535}) EXPECT_TRUE(opens(port)) << port;
}

// The guard installed with the overlay of one endpoint and the tunnel in a dynamic session.
TEST(OverlayTest, GuardWithOverlayLetsOnlyTheEngineAndTheTunnelThrough) {
  platform::machine_test::TempMachineRoot root;
  const auto record = crashguard::testing::GoodRecord();
  // The guard goes in before the overlay because the overlay's rules name the guard's provider and
  // sublayer.
  ASSERT_TRUE(
      crashguard::NewNativeCrashGuardBackend()->InstallAtomic(Context::Background(), record));
  OverlayInput input = Input(1);
  // Replaces the generated endpoint with a fixed one that the attempts below can name exactly: TCP
  // only, on port 8443.
  input.endpoints = {{Ip("203.0.113.9"), 8443, 6}};
  auto rules = CompileOverlay(record, input);
  ASSERT_TRUE(rules) << rules.error().Text();
  // Filters added in a dynamic session disappear when it closes, so `session` has to stay alive
  // until the last attempt has been classified.
  auto session = platform::WfpSession::Open({.name = "overlay", .dynamic = true});
  ASSERT_TRUE(session);
  for (const WfpFilter& rule : *rules) ASSERT_TRUE((*session)->AddFilter(rule));

  const std::string engine_user = ServiceUserSddl(kEngineServiceName).value();
  const std::string dhcp_user = ServiceUserSddl(kDhcpServiceName).value();
  struct Case {
    const char* name;
    platform::wfp_test::WfpConnectAttempt attempt;
    bool permitted;
  };
  // Puts every attempt on the physical adapter by default, for both the local and the next-hop
  // interface, so the tunnel permit applies only where a case moves the attempt onto the tunnel.
  auto attempt = [](std::string app, std::string user, std::string_view ip, uint16_t port,
                    uint8_t proto = 6) {
    platform::wfp_test::WfpConnectAttempt a;
    a.app_path = std::move(app);
    a.user_sddl = std::move(user);
    a.remote = Ip(ip);
    a.remote_port = port;
    a.protocol = proto;
    a.local_luid = kPhysicalLuid;
    a.next_hop_luid = kPhysicalLuid;
    return a;
  };
  // Neither the engine's path nor its service user is given, so the tunnel adapter alone has to
  // earn this permit.
  auto on_tunnel = attempt("/usr/bin/curl", "", "198.51.100.7", 443);
  on_tunnel.local_luid = on_tunnel.next_hop_luid = kTunLuid;
  auto dhcp = attempt("/usr/sbin/dhclient", dhcp_user, "255.255.255.255", 67, 17);
  dhcp.local_port = 68;
  // Only the user changes from the permitted DHCP attempt, so the differing verdict comes from the
  // service SID and not from ports, address or program.
  auto dhcp_other_user = dhcp;
  dhcp_other_user.user_sddl = engine_user;
  // The refused engine cases each change one property of the first, permitted one: protocol, port,
  // user or program path. Together they show that the endpoint permit needs all of these to match,
  // and that a TCP endpoint does not open the same port for UDP.
  const Case cases[] = {
      {"engine to its endpoint", attempt(kEngine, engine_user, "203.0.113.9", 8443), true},
      {"engine to its endpoint over UDP", attempt(kEngine, engine_user, "203.0.113.9", 8443, 17),
       false},
      {"engine to another port", attempt(kEngine, engine_user, "203.0.113.9", 443), false},
      {"engine binary without the service SID", attempt(kEngine, "", "203.0.113.9", 8443), false},
      {"another process to the endpoint",
       attempt("/usr/bin/curl", engine_user, "203.0.113.9", 8443), false},
      {"another process outside the tunnel", attempt("/usr/bin/curl", "", "198.51.100.7", 443),
       false},
      {"any process through the tunnel", on_tunnel, true},
      {"DHCP broadcast 68 to 67", dhcp, true},
      {"the same broadcast from another account", dhcp_other_user, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = platform::wfp_test::ClassifyWfp(c.attempt);
    ASSERT_TRUE(verdict) << verdict.error().Text();
    EXPECT_EQ(verdict->permitted, c.permitted);
  }
}

}  // namespace
}  // namespace vantora::networkhost::protection
