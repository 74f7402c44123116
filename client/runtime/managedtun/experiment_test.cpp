/*
 * Tests the managed starter's steps one by one, without a real name lookup or engine. The endpoint
 * choice gets canned answers, the pipeline choice gets fake starters that record their calls, and
 * the shape check gets documents built from the shared test profiles. Only the port test opens
 * listeners. Most shape rows change one property of an accepted document, so a failing row points
 * to the rule that broke.
 */
#include "client/runtime/managedtun/experiment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/engines/private_loopback.h"

namespace vantora::managedtun {
namespace {

using testing::Addr;

TEST(ManagedEndpoint, TheFirstPublicIPv4AddressWins) {
  struct Case {
    const char* host;
    std::vector<std::string> answers;  // what the lookup gives
    std::string want;                  // "" for managed_endpoint_unavailable
    bool looked_up;
  };
  // The mapped row expects the plain IPv4 form back. An IPv6 literal and a private one fail
  // without a lookup, since a literal is its own only candidate, and the empty host must not reach
  // the lookup either.
  const Case cases[] = {
      {"vpn.example.com", {"10.1.2.3", "198.51.100.7"}, "198.51.100.7", true},
      {"vpn.example.com", {"::ffff:198.51.100.9"}, "198.51.100.9", true},
      {"vpn.example.com", {"192.168.1.1", "127.0.0.1", "169.254.1.1"}, "", true},
      {"2001:db8::1", {}, "", false},
      {"203.0.113.5", {}, "203.0.113.5", false},
      {"172.16.0.1", {}, "", false},
      {"", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    bool asked = false;
    Result<netaddr::Address> got = resolveManagedEndpoint(
        Context::Background(), c.host,
        [&](const Context&, std::string_view) -> Result<std::vector<netaddr::Address>> {
          asked = true;
          std::vector<netaddr::Address> out;
          for (const std::string& a : c.answers) out.push_back(Addr(a));
          return out;
        });
    // Checked apart from the result, because a literal that was wrongly looked up could still end
    // in the expected address or error.
    EXPECT_EQ(asked, c.looked_up);
    if (c.want.empty()) {
      EXPECT_EQ(got.error().Text(), kManagedEndpointUnavailable);
    } else {
      // An error yields a default address here, so the row fails by comparison instead of reading
      // a missing value.
      EXPECT_EQ(got.value_or(netaddr::Address()).ToString(), c.want);
    }
  }
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  // This call and the next both lack a lookup, so only the context differs: when ended, its own
  // error wins; when live, the missing lookup decides.
  EXPECT_EQ(resolveManagedEndpoint(ended.ctx, "vpn.example.com", nullptr).error().Text(),
            kContextCanceled);
  EXPECT_EQ(resolveManagedEndpoint(Context::Background(), "vpn.example.com", nullptr)
                .error()
                .Text(),
            kManagedEndpointUnavailable);
}

TEST(ManagedPorts, CountsOutsideOneToThreeAreRefused) {
  vantora::testing::UsePrivateLoopback();
  // One count just below the accepted range and one just above it.
  for (int count : {0, 4}) {
    EXPECT_EQ(reserveManagedPorts(count).error().Text(), kManagedProxyPortUnavailable);
  }
  Result<std::vector<int>> two = reserveManagedPorts(2);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  // Holds because both listeners are open at the same time; the chain branch of
  // startServiceManagedProfile depends on it.
  EXPECT_NE((*two)[0], (*two)[1]);
}

TEST(ManagedExperimentStart, TheEngineChoosesThePipelineAndItsPorts) {
  struct Call {
    std::string which;
    std::vector<int64_t> ports;
  };
  std::vector<Call> calls;
  // The two fakes fail in different ways. This one returns an error, which must pass through
  // unchanged; the chain reports success without a session, which must become
  // tun_start_missing_session.
  SingleStarter single = [&](const Context&, const profile::Profile&, const netaddr::Address&,
                             int64_t port, const auto&, const auto&, const auto&) {
    calls.push_back({"single", {port}});
    return ManagedStart{nullptr, Error("single_failed")};
  };
  ChainStarter chain = [&](const Context&, const profile::Profile&, const netaddr::Address&,
                           int64_t socks, int64_t health, const auto&, const auto&, const auto&) {
    calls.push_back({"chain", {socks, health}});
    return ManagedStart{nullptr, OkStatus()};
  };
  auto start = [&](const profile::Profile& p, std::vector<int> ports) {
    // Cleared for each start, so the checks that follow see the calls of the latest start only.
    calls.clear();
    return startServiceManagedProfile(Context::Background(), p, testing::Endpoint(), ports, "/e",
                                      "/w", "/j", single, chain);
  };
  const profile::Profile nimbar = testing::ManagedProfile("nimbar", "https://h.example.com/");
  const profile::Profile mihomo = testing::ManagedProfile("mihomo", "https://h.example.com/");

  EXPECT_EQ(start(nimbar, {20000, 20001}).error.error().Text(), kTunStartMissingSession);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].which, "chain");
  // Fixes the order, SOCKS first and health second. Both are plain integers, so the compiler would
  // not notice a swap.
  EXPECT_EQ(calls[0].ports, (std::vector<int64_t>{20000, 20001}));
  EXPECT_EQ(start(nimbar, {20000, 20000}).error.error().Text(), kManagedProxyPortUnavailable);
  EXPECT_EQ(start(nimbar, {20000}).error.error().Text(), kManagedProxyPortUnavailable);
  // Speaks for the start just above, the one with a single port: it was refused before the chain
  // was called.
  EXPECT_TRUE(calls.empty());

  EXPECT_EQ(start(mihomo, {18080}).error.error().Text(), "single_failed");
  EXPECT_EQ(calls.at(0).which, "single");
  // A second port for a single-process engine gives invalid_profile, not the port error of the
  // chain branch.
  EXPECT_EQ(start(mihomo, {18080, 18081}).error.error().Text(), "invalid_profile");

  profile::Profile no_tun = mihomo;
  // Engine and port are valid here, so only the missing section can cause the refusal.
  no_tun.Tun.reset();
  EXPECT_EQ(start(no_tun, {18080}).error.error().Text(), kTunProfileRequired);
}

TEST(ManagedProfileShape, OnlyTheManagedShapeIsReady) {
  // Gives a document that the first three rows expect to be accepted, so the edits in later rows
  // account for their refusals. An engine name other than sing-box or nimbar gets the mihomo
  // document.
  auto doc = [](std::string_view engine) {
    nlohmann::ordered_json p = engine == "sing-box" ? profile::testing::SingBox()
                               : engine == "nimbar" ? profile::testing::Nimbar()
                                                    : profile::testing::MihomoHysteria2();
    p["tun"] = {{"enabled", true}};
    p["healthUrl"] = "https://health.example.com/generate_204";
    return p;
  };
  struct Case {
    const char* name;
    nlohmann::ordered_json profile;
    bool ready;
  };
  std::vector<Case> cases = {
      {"mihomo", doc("mihomo"), true},
      {"sing-box", doc("sing-box"), true},
      {"nimbar", doc("nimbar"), true},
  };
  // Edits a fresh document each time, so no row sees another row's change.
  auto with = [&](const char* name, std::string_view engine, auto change, bool ready) {
    nlohmann::ordered_json p = doc(engine);
    change(p);
    cases.push_back({name, p, ready});
  };
  // Replaces the whole document, including the tun and healthUrl values that doc set.
  with("xray", "mihomo", [](auto& p) { p = profile::testing::XrayHysteria2(); }, false);
  with("tun off", "mihomo", [](auto& p) { p["tun"]["enabled"] = false; }, false);
  with("no tun", "mihomo", [](auto& p) { p.erase("tun"); }, false);
  with("no health URL", "mihomo", [](auto& p) { p.erase("healthUrl"); }, false);
  with("http health URL", "mihomo", [](auto& p) { p["healthUrl"] = "http://h.example.com/"; },
       false);
  with("user in the health URL", "mihomo",
       [](auto& p) { p["healthUrl"] = "https://u@h.example.com/"; }, false);
  with("fragment in the health URL", "mihomo",
       [](auto& p) { p["healthUrl"] = "https://h.example.com/#x"; }, false);
  // This row and the next both use a literal, one private and one public, which ties the verdict
  // to the address and not to the use of a literal.
  with("private health literal", "mihomo",
       [](auto& p) { p["healthUrl"] = "https://10.0.0.1/generate_204"; }, false);
  with("public health literal", "mihomo",
       [](auto& p) { p["healthUrl"] = "https://8.8.8.8/generate_204"; }, true);
  with("private server literal", "mihomo", [](auto& p) { p["server"]["host"] = "192.168.1.10"; },
       false);
  // Read with the next row: a routing section is allowed, and its mode decides.
  with("split routing", "mihomo",
       [](auto& p) { p["routing"] = {{"mode", "proxy_whitelist"}, {"domains", {"a.example"}}}; },
       false);
  with("all proxy routing", "mihomo", [](auto& p) { p["routing"] = {{"mode", "all_proxy"}}; },
       true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(managedProfileShapeReady(c.profile.dump()), c.ready);
  }
  // Text that is no profile at all gives false from the parse step.
  EXPECT_FALSE(managedProfileShapeReady(""));
  // Compared as exact text, so the order of the fields counts too.
  EXPECT_EQ(ManagedProfileCheckReport(false),
            R"({"schema":1,"scope":"managed_tun_profile_check","valid":false})");
}

}  // namespace
}  // namespace vantora::managedtun
