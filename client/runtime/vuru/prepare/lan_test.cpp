/*
 * Covers the LAN rule and the choice and replacement of the TUN gateway. The LAN tests write a
 * configuration with configureVuruLAN and read it back with vuruLANPolicy, so the two are held to
 * the same form of the rule. The address tests start with the candidate list and the check of a
 * given gateway, go on to replacing the gateway inside a text, and end with the refresh that
 * combines these steps. The refresh tests supply the occupied networks themselves, so no result
 * depends on the machine running them.
 */
#include "client/runtime/vuru/prepare/lan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/vuru/prepare/config_test_support.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/gate.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;
using testing::BaseConfig;
using testing::Edit;
using testing::LanRuleJson;
using testing::Remove;

// For valid literals only: the parse result is dereferenced without a check.
std::vector<netaddr::Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<netaddr::Prefix> out;
  for (std::string_view text : texts) out.push_back(*netaddr::Prefix::Parse(text));
  return out;
}

// An ordinary rule whose tag is not the LAN tag. The tag also makes it recognizable, so the tests
// can check the order of the rules that remain.
ordered_json Rule(std::string tag) {
  return {{"type", "field"}, {"outboundTag", "proxy"}, {"ruleTag", std::move(tag)}};
}

TEST(ConfigureLanTest, LeavesExactlyOneLanRuleFirst) {
  ordered_json config = BaseConfig();
  // The LAN rule starts in third place, so the test shows that it is moved to the front and not
  // simply left where it was.
  config["routing"]["rules"] = {Rule("a"), Rule("b"), LanRuleJson(), Rule("c")};
  Result<std::string> enabled = configureVuruLAN(config.dump(), true);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().Text();
  EXPECT_EQ(ordered_json::parse(*enabled)["routing"]["rules"],
            ordered_json({LanRuleJson(), Rule("a"), Rule("b"), Rule("c")}));
  // Reading the result back ties the two functions together: what one writes, the other must
  // accept as exact.
  Result<bool> policy = vuruLANPolicy(*enabled);
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(*policy);

  // Starts again from the original configuration, which still contains the rule, so that disabling
  // has something to remove.
  Result<std::string> disabled = configureVuruLAN(config.dump(), false);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(ordered_json::parse(*disabled)["routing"]["rules"],
            ordered_json({Rule("a"), Rule("b"), Rule("c")}));
  policy = vuruLANPolicy(*disabled);
  ASSERT_TRUE(policy.has_value());
  EXPECT_FALSE(*policy);
}

TEST(ConfigureLanTest, RemovesEveryRuleCarryingTheTagWhateverItsForm) {
  ordered_json config = BaseConfig();
  ordered_json forged = LanRuleJson();
  // Still carries the tag but sends LAN traffic to the proxy. vuruLANPolicy would refuse such a
  // rule; configureVuruLAN removes it together with the proper one and writes a single fresh rule.
  forged["outboundTag"] = "proxy";
  config["routing"]["rules"] = {forged, Rule("a"), LanRuleJson()};
  Result<std::string> out = configureVuruLAN(config.dump(), true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(ordered_json::parse(*out)["routing"]["rules"],
            ordered_json({LanRuleJson(), Rule("a")}));
}

TEST(ConfigureLanTest, RefusesConfigurationsWithoutOneTunInboundOrRuleList) {
  // Each entry breaks one requirement: the routing object, the rule list, a single inbound, its
  // protocol, or its settings object. A second inbound is refused even though the first is still a
  // valid TUN.
  const std::vector<std::vector<Edit>> cases = {
      {Remove("/routing")},
      {Remove("/routing/rules")},
      {{"/routing/rules", ordered_json::object()}},
      {{"/routing", "x"}},
      {{"/inbounds/1", {{"protocol", "socks"}}}},
      {{"/inbounds/0/protocol", "socks"}},
      {Remove("/inbounds/0/settings")},
      {{"/inbounds/0/settings", nullptr}},
      {{"/inbounds", ordered_json::array()}},
  };
  for (const auto& edits : cases) {
    const std::string config = testing::Dump(edits);
    // Removing the rule needs the same shape as adding it, so both directions must fail alike.
    for (bool enabled : {true, false}) {
      Result<std::string> out = configureVuruLAN(config, enabled);
      ASSERT_FALSE(out.has_value()) << config;
      EXPECT_EQ(out.error().Code(), kInvalidLanPolicy);
    }
  }
  EXPECT_FALSE(configureVuruLAN("{", true).has_value());
}

// The expected value has three states: true, false, and nothing for an error. This keeps "no rule"
// apart from "a rule that is wrong".
struct PolicyCase {
  std::string name;
  std::vector<Edit> edits;
  std::optional<bool> want;  // nothing: "vuru_invalid_lan_policy"
};

TEST(LanPolicyTest, AcceptsOnlyTheExactRule) {
  ordered_json reordered = LanRuleJson();
  // Same networks, different order. This must be refused, because the list is compared by
  // position.
  std::swap(reordered["ip"][0], reordered["ip"][1]);
  ordered_json sixth = LanRuleJson();
  sixth["ip"].push_back("100.64.0.0/10");
  // In the base configuration rule 0 is the LAN rule and outbound 1 is "direct", so index 2 of the
  // rules adds an entry. Missing routing gives false here, although configureVuruLAN refuses it.
  // The last case pairs with "no direct outbound": the same outbounds are an error with the rule
  // and acceptable without it.
  const std::vector<PolicyCase> cases = {
      {"the rule", {}, true},
      {"no rule", {Remove("/routing/rules/0")}, false},
      {"no routing", {Remove("/routing")}, false},
      {"networks in another order", {{"/routing/rules/0", reordered}}, std::nullopt},
      {"a sixth network", {{"/routing/rules/0", sixth}}, std::nullopt},
      {"an extra member", {{"/routing/rules/0/network", "tcp"}}, std::nullopt},
      {"type other than field", {{"/routing/rules/0/type", "chinaip"}}, std::nullopt},
      {"sent to the proxy", {{"/routing/rules/0/outboundTag", "proxy"}}, std::nullopt},
      {"two rules", {{"/routing/rules/2", LanRuleJson()}}, std::nullopt},
      {"a non-text tag is not the rule", {{"/routing/rules/0/ruleTag", 5}}, false},
      {"two direct outbounds",
       {{"/outbounds/3", {{"tag", "direct"}, {"protocol", "freedom"}}}},
       std::nullopt},
      {"direct is a blackhole", {{"/outbounds/1/protocol", "blackhole"}}, std::nullopt},
      {"no direct outbound", {{"/outbounds/1/tag", "out"}}, std::nullopt},
      {"a rule that is not an object", {{"/routing/rules/2", "x"}}, std::nullopt},
      {"no direct outbound without the rule",
       {Remove("/routing/rules/0"), {"/outbounds/1/tag", "out"}},
       false},
  };
  for (const PolicyCase& c : cases) {
    Result<bool> got = vuruLANPolicy(testing::Dump(c.edits));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Code(), kInvalidLanPolicy) << c.name;
    }
  }
}

struct ChoiceCase {
  std::string name;
  std::vector<netaddr::Prefix> occupied;
  std::optional<std::string> want;  // nothing: "vuru_tun_address_unavailable"
};

TEST(ChooseTunTest, PicksTheFirstFreeCandidate) {
  const std::vector<ChoiceCase> cases = {
      {"empty machine", {}, "10.0.0.1/24"},
      {"LAN 10.0.0.0/24", Prefixes({"10.0.0.0/24"}), "172.31.255.1/30"},
      {"LAN and a host route", Prefixes({"10.0.0.0/24", "172.31.255.2/32"}), "172.30.255.1/30"},
      {"default and half routes", Prefixes({"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"}),
       "10.0.0.1/24"},
      {"a /2 counts", Prefixes({"0.0.0.0/2"}), "172.31.255.1/30"},
      {"IPv6 networks never collide", Prefixes({"::/0", "fc00::/7"}), "10.0.0.1/24"},
      {"all of 172.16.0.0/12 and 10.0.0.0/24", Prefixes({"10.0.0.0/24", "172.16.0.0/12"}),
       "10.255.255.1/30"},
      {"10/8 and 172.16/12", Prefixes({"10.0.0.0/8", "172.16.0.0/12"}), "192.168.255.1/30"},
      {"the three private blocks", Prefixes({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}),
       std::nullopt},
  };
  for (const ChoiceCase& c : cases) {
    Result<netaddr::Prefix> got = chooseVuruTunIPv4(c.occupied);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->ToString(), *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Code(), kTunAddressUnavailable) << c.name;
    }
  }
}

// The order decides which address a machine gets, so the test pins the places where one address
// block gives way to the next.
TEST(ChooseTunTest, TriesFortyNineCandidatesInOrder) {
  const std::vector<netaddr::Prefix>& candidates = vuruTunCandidates();
  // One /24, then 16 networks from 172.31 down to 172.16 at indexes 1 to 16, then 32 more at
  // indexes 17 to 48 from the 10 and 192.168 blocks.
  ASSERT_EQ(candidates.size(), 49u);
  EXPECT_EQ(candidates[0].ToString(), "10.0.0.1/24");
  EXPECT_EQ(candidates[1].ToString(), "172.31.255.1/30");
  EXPECT_EQ(candidates[16].ToString(), "172.16.255.1/30");
  EXPECT_EQ(candidates[17].ToString(), "10.255.255.1/30");
  EXPECT_EQ(candidates[18].ToString(), "192.168.255.1/30");
  EXPECT_EQ(candidates[48].ToString(), "192.168.240.1/30");
  // Occupying each candidate in turn moves the choice to the next one.
  std::vector<netaddr::Prefix> occupied;
  // Stops one short of the end, because the last candidate has no successor to move to.
  for (size_t i = 0; i + 1 < candidates.size(); ++i) {
    occupied.push_back(candidates[i].Masked());
    Result<netaddr::Prefix> got = chooseVuruTunIPv4(occupied);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, candidates[i + 1]);
  }
}

TEST(GatewayAvailableTest, NeedsExactlyOneFreeIPv4Gateway) {
  const auto lan = Prefixes({"10.0.0.0/24", "0.0.0.0/0"});
  EXPECT_TRUE(vuruGatewayAvailable({"172.31.255.1/30", "fdfe:dcba:9876::1/126"}, lan));
  EXPECT_TRUE(vuruGatewayAvailable({"172.31.255.1/30"}, lan));
  EXPECT_FALSE(vuruGatewayAvailable({"10.0.0.1/24"}, lan));
  EXPECT_FALSE(vuruGatewayAvailable({"172.31.255.1/30", "172.30.255.1/30"}, lan));
  EXPECT_FALSE(vuruGatewayAvailable({"fdfe:dcba:9876::1/126"}, lan));
  // One entry that does not parse spoils the whole list, even beside a free IPv4 gateway.
  EXPECT_FALSE(vuruGatewayAvailable({"172.31.255.1/30", "nonsense"}, lan));
  EXPECT_FALSE(vuruGatewayAvailable({}, lan));
}

TEST(ConfigWithGatewayTest, ReplacesOnlyTheTunGateway) {
  // A hand-written document: spacing and member order of the untouched parts must survive.
  const std::string config =
      R"({"log": {"loglevel" : "warning"},
  "inbounds": [ {"protocol":"socks",  "port": 10808, "tag":"s"},
    {"tag":"tun-in","protocol":"tun","settings":{"name":"VantoraVuru-ui","gateway":["10.0.0.1/24","fc00::1/64"],"mtu":1420}}],
  "outbounds": [ {"protocol": "freedom", "tag": "direct"} ]})";
  // The TUN inbound is second in the list, so it has to be found by its protocol and not by its
  // position.
  Result<std::string> out = vuruConfigWithGateway(config, {"172.31.255.1/30", "fc00::1/64"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Compares raw text, because parsing would hide a change in spacing. The two blanks before
  // "port" must still be there.
  EXPECT_NE(out->find(R"({"protocol":"socks",  "port": 10808, "tag":"s"})"), std::string::npos);
  // The blank after the colon of "log" is gone, while the one inside its value remains: the outer
  // object is written anew and the value is copied as it was.
  EXPECT_NE(out->find(R"("log":{"loglevel" : "warning"})"), std::string::npos);
  EXPECT_NE(out->find(R"("outbounds":[ {"protocol": "freedom", "tag": "direct"} ])"),
            std::string::npos);
  ordered_json parsed = ordered_json::parse(*out);
  // Member order counts in this comparison, so the gateway must stay between name and mtu and not
  // move to the end.
  EXPECT_EQ(parsed["inbounds"][1]["settings"],
            ordered_json({{"name", "VantoraVuru-ui"},
                          {"gateway", {"172.31.255.1/30", "fc00::1/64"}},
                          {"mtu", 1420}}));
}

TEST(ConfigWithGatewayTest, RefusesWhatItCannotRewrite) {
  const std::vector<std::string> gateway = {"172.31.255.1/30"};
  ordered_json two_tun = BaseConfig();
  // With two TUN inbounds it is unclear which gateway to replace, so the function refuses instead
  // of picking one.
  two_tun["inbounds"].push_back(two_tun["inbounds"][0]);
  const std::vector<std::string> cases = {
      two_tun.dump(),
      testing::Dump({{"/inbounds/0/settings", nullptr}}),
      testing::Dump({Remove("/inbounds/0/settings")}),
      testing::Dump({{"/inbounds/0/protocol", "socks"}}),
      testing::Dump({{"/inbounds", ordered_json::array()}}),
      testing::Dump({Remove("/inbounds")}),
      testing::Dump({{"/inbounds/0", "tun"}}),
      "",
      "[]",
      "{\"inbounds\":[",
  };
  for (const std::string& config : cases) {
    Result<std::string> out = vuruConfigWithGateway(config, gateway);
    ASSERT_FALSE(out.has_value()) << config;
    EXPECT_EQ(out.error().Code(), kReconnectConfigRejected);
  }
  // The configuration is valid here and the new gateway list is at fault, yet the error code is
  // the same.
  Result<std::string> empty_list = vuruConfigWithGateway(testing::Dump({}), {});
  ASSERT_FALSE(empty_list.has_value());
  EXPECT_EQ(empty_list.error().Code(), kReconnectConfigRejected);
  // A lone 0xff byte is not valid UTF-8 and so cannot be written as JSON text. This has to come
  // back as an error result.
  EXPECT_FALSE(vuruConfigWithGateway(testing::Dump({}), {"\xff"}).has_value());
}

class RefreshTest : public ::testing::Test {
 protected:
  // The returned function holds a pointer to the fixture and its own copy of the networks, so it
  // must not be used after the test ends. Every source made here raises the same counter.
  VuruOccupiedNetworkSource Source(std::vector<netaddr::Prefix> occupied) {
    return [this, occupied](const Context&) -> Result<std::vector<netaddr::Prefix>> {
      ++calls_;
      return occupied;
    };
  }
  Context ctx_ = Context::Background();
  // Lets a test prove that the source was not asked at all, which the returned error alone cannot
  // show.
  int calls_ = 0;
};

TEST_F(RefreshTest, ChoosesAFreshGatewayAndKeepsIPv6Ones) {
  const std::string config =
      testing::Dump({{"/inbounds/0/settings/gateway", {"10.0.0.1/24", "fc00::1/64"}}});
  Result<std::string> out =
      refreshVuruReconnectTUN(ctx_, config, Source(Prefixes({"10.0.0.0/24"})));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Reading the result with parseVuruTun also shows that the rewritten configuration still passes
  // the gate and the TUN rules.
  Result<vuruTunSettings> tun = parseVuruTun(*out);
  ASSERT_TRUE(tun.has_value());
  EXPECT_EQ(tun->Gateway, (std::vector<std::string>{"172.31.255.1/30", "fc00::1/64"}));
}

TEST_F(RefreshTest, PrefersTheFirstFreeCandidateOverTheOldGateway) {
  const std::string config = testing::Dump({{"/inbounds/0/settings/gateway", {"172.30.255.1/30"}}});
  Result<std::string> out = refreshVuruReconnectTUN(ctx_, config, Source({}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(parseVuruTun(*out)->Gateway, std::vector<std::string>{"10.0.0.1/24"});
}

TEST_F(RefreshTest, FailsWithoutSourceNetworksOrAFreeCandidate) {
  const std::string config = testing::Dump({});
  // A failed ASSERT in this lambda leaves only the lambda, so the calls that follow it still run.
  auto expect_failed = [](const Result<std::string>& out) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Code(), kReconnectNetworkRefreshFailed);
  };
  // A null source becomes an empty std::function. It must be reported as a failure, since calling
  // it would throw.
  expect_failed(refreshVuruReconnectTUN(ctx_, config, nullptr));
  // The source's own code, "iphelper_failed", must not come through; the caller sees the refresh
  // code whatever went wrong.
  expect_failed(refreshVuruReconnectTUN(ctx_, config,
                                        [](const Context&) -> Result<std::vector<netaddr::Prefix>> {
                                          return Error("iphelper_failed");
                                        }));
  expect_failed(refreshVuruReconnectTUN(
      ctx_, config, Source(Prefixes({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}))));
  // The api member is refused by the gate, so the refresh ends before it asks for the networks.
  expect_failed(refreshVuruReconnectTUN(ctx_, testing::Dump({{"/api", 1}}), Source({})));
  EXPECT_EQ(calls_, 1);  // the refused configuration never reached the source

  ScopedContext cancelled = WithCancel(ctx_);
  cancelled.cancel.Cancel();
  // The configuration and the source are both good here, so the cancelled context is the only
  // reason to fail.
  expect_failed(refreshVuruReconnectTUN(cancelled.ctx, config, Source({})));
  // The count has not moved, so the cancellation was noticed before the source was called and not
  // afterwards.
  EXPECT_EQ(calls_, 1);
}

}  // namespace
}  // namespace vantora::vuru
