/*
 * Checks the direct rules from the user's free texts up to the finished rule array. The
 * custom-entry tests compare the parsed lists directly, while the rule tests pass hand-written
 * outbounds and resolved options to BuildDirectRules. Resolved options already carry an excluded
 * range by default, so tests that want no IP rule clear ExcludeRoutes after resolving. Expected
 * lists are compared in order, which also fixes where duplicates are dropped.
 */
#include "client/runtime/engine/xraytun/direct_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantora::engine {
namespace {

using json = ConfigJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(XrayTunCustomBypass, EntriesBecomePrefixesAndDomainRules) {
  CustomBypass out = ParseCustomBypassEntries({
      "пример.испытание",   "ПРИМЕР.Испытание",
      "*.example.org",      "192.0.2.7:8080",
      "192.0.2.7",          "192.0.2.0/24",
      "[2001:db8::1]:443",  "https://user@Host.Example.org:8443/path?q=1#frag",
      ".example.net.",      "Bücher.example",
      "domain:Example.COM", "full:exact.example",
      "*wild.example",      "2001:DB8::/48",
      "geosite:cn",         "regexp:^ads",
      "ext:custom.dat:tag", "it's.example",
      "a\\b.example",       "...",
      "https://",           std::string(254, 'a'),
  });
  // Five usable IP entries give four prefixes: the address with a port and the same address
  // without one become a single /32, kept at its first place.
  EXPECT_THAT(out.ips,
              ElementsAre("192.0.2.7/32", "192.0.2.0/24", "2001:db8::1/128", "2001:db8::/48"));
  // Nine usable names give eight rules, as the two Cyrillic spellings differ only in case. The
  // last eight entries of the input give nothing; the final one is 254 bytes, one over the limit.
  EXPECT_THAT(out.domains, ElementsAre("domain:xn--e1afmkfd.xn--80akhbyknj4f", "domain:example.org",
                                       "domain:host.example.org", "domain:example.net",
                                       "domain:xn--bcher-kva.example", "domain:example.com",
                                       "domain:exact.example", "domain:wild.example"));
}

TEST(XrayTunCustomBypass, ReadsAtMost500Entries) {
  std::vector<std::string> entries;
  // Makes h0 to h500, so h500 is the one entry beyond the limit and h499 must come last.
  for (int i = 0; i < 501; ++i) entries.push_back("h" + std::to_string(i) + ".example");
  CustomBypass out = ParseCustomBypassEntries(entries);
  ASSERT_EQ(out.domains.size(), 500u);
  EXPECT_EQ(out.domains.back(), "domain:h499.example");
}

XrayTunOptions Resolved(XrayTunOptions given) { return ResolveXrayTunOptions(&given); }

TEST(XrayTunDirectRules, ServerRulesAndOwnServiceFilter) {
  // The addresses sit in the three places they are looked for: under "vnext", under "servers" and
  // directly in "settings".
  json outbounds = json::parse(R"([
    {"tag": "a", "settings": {"vnext": [{"address": "192.0.2.10"}]}},
    {"tag": "b", "settings": {"servers": [{"address": "edge.example.com"}]}},
    {"tag": "c", "settings": {"address": "api.vantora.app"}},
    {"tag": "d", "settings": {"address": "vantora.net"}},
    {"tag": "e", "settings": {"address": "notvantora.net"}},
    {"tag": "f", "settings": {"address": "full:cdn.vantora.app"}},
    {"tag": "g", "settings": {"address": "keyword:stream"}}])");
  XrayTunOptions given;
  given.GameBypass = false;
  given.LanBypass = false;
  // The first repeats outbound "a" and must not appear twice; the second must lose its port.
  given.ServerAddresses = {"192.0.2.10", "relay.example.com:8443"};
  given.ExcludeRoutes = {"198.51.100.0/24, excluded.example", "100.64.0.0/10"};
  json rules = BuildDirectRules(outbounds, Resolved(given), std::nullopt, nullptr);
  // The /10 range is expected ahead of the /24 although it was given after it: the order is that
  // of the resolved options, which hold this range by default. The "keyword:" entry keeps its
  // prefix while plain names gain "full:".
  EXPECT_EQ(rules, json::parse(R"([
    {"type": "field", "outboundTag": "direct",
     "ip": ["192.0.2.10/32", "100.64.0.0/10", "198.51.100.0/24"]},
    {"type": "field", "outboundTag": "direct",
     "domain": ["full:edge.example.com", "full:notvantora.net", "keyword:stream",
                "full:relay.example.com", "full:excluded.example"]}])"));
}

TEST(XrayTunDirectRules, DefaultOrderWithLanAndGames) {
  json outbounds = json::parse(R"([{"tag": "p", "settings": {"address": "192.0.2.10"}}])");
  XrayTunOptions o = ResolveXrayTunOptions(nullptr);
  // The generator appends the LAN ranges before building the rules.
  o.ExcludeRoutes.insert(o.ExcludeRoutes.end(),
                         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                          "169.254.0.0/16", "224.0.0.251/32", "224.0.0.252/32"});
  o.CustomBypassDomains = {"example.org", "192.0.2.44"};
  o.ProcessBypass = {"my.exe"};
  json rules = BuildDirectRules(outbounds, o, std::nullopt, nullptr);
  // There is no server domain rule, since the only server is an address and every excluded route
  // is a prefix.
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0]["ip"], json::parse(R"(["192.0.2.10/32", "100.64.0.0/10", "10.0.0.0/8",
      "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.251/32",
      "224.0.0.252/32"])"));
  EXPECT_EQ(rules[1]["ip"], json::parse(R"(["192.0.2.44/32"])"));
  EXPECT_EQ(rules[2]["domain"], json::parse(R"(["domain:example.org"])"));
  // The 60 built-in names come first, so the user's own process is at index 60.
  ASSERT_EQ(rules[3]["process"].size(), 61u);
  EXPECT_EQ(rules[3]["process"][0], "RobloxPlayerVuru.exe");
  EXPECT_EQ(rules[3]["process"][60], "my.exe");
  EXPECT_EQ(rules[4]["domain"].size(), 47u);
  for (const json& rule : rules) {
    // Type, outbound tag and exactly one criterion.
    EXPECT_EQ(rule.size(), 3u);
    EXPECT_EQ(rule["type"], "field");
    EXPECT_EQ(rule["outboundTag"], "direct");
  }
}

TEST(XrayTunDirectRules, GamesOffAndPolicies) {
  XrayTunOptions given;
  given.GameBypass = false;
  given.LanBypass = false;
  XrayTunOptions o = Resolved(given);
  // The range that resolving adds would otherwise produce an IP rule, and the result would not be
  // empty.
  o.ExcludeRoutes.clear();
  // With nothing to route the result is an empty array, which does not compare equal to null.
  EXPECT_EQ(BuildDirectRules(json::array(), o, std::nullopt, nullptr), json::array());

  XrayTunOptions games = ResolveXrayTunOptions(nullptr);
  games.ExcludeRoutes.clear();
  json off = BuildDirectRules(json::array(), games, ProcessBypassPolicy{true, false, {}}, nullptr);
  ASSERT_EQ(off.size(), 1u);  // only the game domain rule
  EXPECT_TRUE(off[0].contains("domain"));

  json replaced = BuildDirectRules(json::array(), games,
                                   ProcessBypassPolicy{false, true, {"only.exe"}}, nullptr);
  // The policy's list replaces the built-in names instead of being added to them. The rule is at
  // index 0 because there are no servers, routes or custom entries before it.
  EXPECT_EQ(replaced[0]["process"], json::array({"only.exe"}));
}

}  // namespace
}  // namespace vantora::engine
