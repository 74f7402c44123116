/*
 * Checks the generator through its public functions, mostly by decoding the output and comparing
 * whole JSON fragments. One helper runs it and parses the result, another supplies options that
 * leave out the LAN and game bypass so that rule lists are short enough to compare exactly. Rule
 * positions matter throughout: with IPv6 blocked and no block rule in the input, index 0 is the
 * IPv6 block, index 1 the direct rule for addresses, and later indexes hold process rules or the
 * subscription's own.
 */
#include "client/runtime/engine/xraytun/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/engine/xraytun/config_json.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the generator and decodes its output.
json Generate(std::string_view input, XrayTunOptions* opts = nullptr) {
  auto text = GenerateXrayTunConfig(input, opts);
  // A failure is recorded without stopping the test, and the null value returned below lets the
  // remaining checks run.
  EXPECT_TRUE(text) << (text ? "" : text.error().Text());
  return text ? json::parse(*text) : json();
}

// Options that keep the routing table short: no LAN and no game bypass.
XrayTunOptions Quiet() {
  XrayTunOptions o;
  o.LanBypass = false;
  o.GameBypass = false;
  return o;
}

TEST(XrayTunGenerator, RefusesInputsThatHoldNoConfiguration) {
  struct Case {
    std::string input;
    std::string text;
  };
  // The texts are compared in full, so the sentinel's wording and the ": " separator are part of
  // the contract. "null" is valid JSON and passes the reader; it is refused for being neither
  // object nor array.
  const Case cases[] = {
      {"null", "invalid_profile_json: expected JSON object or array"},
      {"[]", "invalid_profile_json: empty array"},
      {"[1]", "invalid_profile_json: array element is not an object"},
      {"\"text\"", "invalid_profile_json: expected JSON object or array"},
      {"", "empty_profile_payload"},
  };
  for (const Case& c : cases) {
    XrayTunOptions opts;
    XrayTunGeneration g = GenerateXrayTunConfigWithWarnings(c.input, &opts);
    ASSERT_FALSE(g.status) << c.input;
    EXPECT_EQ(g.status.error().Text(), c.text);
    EXPECT_TRUE(g.text.empty());
    EXPECT_THAT(opts.Warnings, IsEmpty());
  }
  // Two blanks are not empty input, so the error is the invalid-profile one. The detail comes from
  // the JSON reader, and so just the prefix is pinned.
  auto blank = GenerateXrayTunConfig("  ", nullptr);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(ErrInvalidProfile));
  EXPECT_THAT(blank.error().Text(), HasSubstr("invalid_profile_json: "));
  EXPECT_TRUE(GenerateXrayTunConfig("", nullptr).error().Is(ErrEmptyProfile));
  EXPECT_TRUE(CompileXrayTun("{", nullptr).error().Is(ErrInvalidProfile));
}

// The second element differs in "loglevel" alone, which shows that the arrays are not merged and
// the last one does not win.
TEST(XrayTunGenerator, ArrayUsesItsFirstObject) {
  json out = Generate(R"([{"log": {"loglevel": "info"}}, {"log": {"loglevel": "debug"}}])");
  EXPECT_EQ(out["log"]["loglevel"], "info");
}

TEST(XrayTunGenerator, WrapperWithTextRawConfig) {
  const std::string input(json{{"rawConfig", R"({"outbounds": [{"tag": "p", "protocol": "vless",
      "settings": {"vnext": [{"address": "192.0.2.20"}]}}]})"},
                                {"excludeRoutes", {"192.0.2.1", "geoip:cn"}}}
                               .dump());
  XrayTunOptions opts = Quiet();
  XrayTunGeneration g = GenerateXrayTunConfigWithWarnings(input, &opts);
  ASSERT_TRUE(g.status);
  // The wrapper's list is cleaned once; exactly one warning shows that the geodata entry is not
  // seen again later.
  EXPECT_THAT(g.warnings, ElementsAre("dropped geodata rule \"geoip:cn\" from excludeRoutes"));
  json out = json::parse(g.text);
  EXPECT_FALSE(out.contains("rawConfig"));
  EXPECT_EQ(out["routing"]["rules"][1]["ip"],
            json::parse(R"(["192.0.2.20/32", "100.64.0.0/10", "192.0.2.1/32"])"));
}

TEST(XrayTunGenerator, WrapperThatIsItsOwnConfiguration) {
  // rawConfig text that is not JSON: the wrapper itself is configured, its excludes enter twice.
  XrayTunOptions opts = Quiet();
  json out =
      Generate(R"({"rawConfig": "not json", "excludeRoutes": ["192.0.2.1"], "log": {}})", &opts);
  EXPECT_EQ(out["rawConfig"], "not json");
  EXPECT_EQ(out["log"], json::object());
  // Although the exclude is collected twice, from the wrapper and again from the configuration,
  // the rule holds it once.
  EXPECT_EQ(out["routing"]["rules"][1]["ip"], json::parse(R"(["100.64.0.0/10", "192.0.2.1/32"])"));
  EXPECT_EQ(out["excludeRoutes"], json::array({"192.0.2.1"}));
}

TEST(XrayTunGenerator, GuaranteesOutboundsAndRouting) {
  // Null options, so this also covers the defaults: IPv6 is blocked and the DNS server falls to
  // 8.8.8.8.
  json out = Generate("{}");
  EXPECT_EQ(out["outbounds"], json::parse(R"([{"tag": "direct", "protocol": "freedom"},
                                              {"tag": "block", "protocol": "blackhole"}])"));
  EXPECT_EQ(out["routing"]["domainStrategy"], "IPIfNonMatch");
  const json& rules = out["routing"]["rules"];
  EXPECT_EQ(rules[0], json::parse(R"({"type": "field", "ip": ["::/0"], "outboundTag": "block"})"));
  EXPECT_EQ(rules[1]["ip"][0], "100.64.0.0/10");
  EXPECT_EQ(out["inbounds"][0]["settings"]["dns"], json::array({"8.8.8.8"}));

  // The existing "block" is not doubled, the 7 that is no object passes through untouched, and the
  // missing "direct" is added after both, leaving the subscription's first outbound first.
  json kept = Generate(R"({"outbounds": [{"tag": "block", "protocol": "blackhole"}, 7]})");
  EXPECT_EQ(kept["outbounds"], json::parse(R"([{"tag": "block", "protocol": "blackhole"}, 7,
                                               {"tag": "direct", "protocol": "freedom"}])"));
}

TEST(XrayTunGenerator, Ipv6Allowed) {
  XrayTunOptions opts = Quiet();
  opts.BlockIPv6 = false;
  // The first rule is the very one the generator would add when blocking IPv6, so it has to
  // disappear here; the port 25 rule shares its outbound tag and must survive.
  json out = Generate(R"({"routing": {"rules": [
      {"type": "field", "ip": ["::/0"], "outboundTag": "block"},
      {"type": "field", "port": "25", "outboundTag": "block"}]}})",
                      &opts);
  const json& settings = out["inbounds"][0]["settings"];
  EXPECT_EQ(settings["autoSystemRoutingTable"], json::parse(R"(["0.0.0.0/0", "::/0"])"));
  EXPECT_EQ(settings["gateway"], json::parse(R"(["10.0.0.1/24", "fc00::1/64"])"));
  // With no IPv6 block in front, the direct rule moves up to index 0.
  EXPECT_EQ(out["routing"]["rules"], json::parse(R"([
      {"type": "field", "ip": ["100.64.0.0/10"], "outboundTag": "direct"},
      {"type": "field", "port": "25", "outboundTag": "block"}])"));

  // Options that already cover IPv6 must come through unchanged: fd00::1/64 keeps fc00::1/64 from
  // being added, and "::/0" is not repeated.
  XrayTunOptions own_v6 = Quiet();
  own_v6.BlockIPv6 = false;
  own_v6.Gateway = {"10.1.0.1/24", "fd00::1/64"};
  own_v6.AutoSystemRoutingTable = {"0.0.0.0/0", "::/0"};
  json mine = Generate("{}", &own_v6);
  EXPECT_EQ(mine["inbounds"][0]["settings"]["gateway"],
            json::parse(R"(["10.1.0.1/24", "fd00::1/64"])"));
  EXPECT_EQ(mine["inbounds"][0]["settings"]["autoSystemRoutingTable"],
            json::parse(R"(["0.0.0.0/0", "::/0"])"));
}

TEST(XrayTunGenerator, Ipv6BlockedKeepsTheSubscriptionsOwnBlockRule) {
  XrayTunOptions opts = Quiet();
  // The block rule here has no "type" and is not the first rule, yet it must be recognised.
  json out = Generate(R"({"routing": {"rules": [
      {"type": "field", "port": "25", "outboundTag": "block"},
      {"ip": ["::/0"], "outboundTag": "block"}]}})",
                      &opts);
  // No second IPv6 rule; the direct block follows the subscription's first rule.
  EXPECT_EQ(out["routing"]["rules"], json::parse(R"([
      {"type": "field", "port": "25", "outboundTag": "block"},
      {"type": "field", "ip": ["100.64.0.0/10"], "outboundTag": "direct"},
      {"ip": ["::/0"], "outboundTag": "block"}])"));
}

TEST(XrayTunGenerator, Inbounds) {
  // Four cases in one list: a TUN inbound and an element that is not an object are dropped, while
  // a socks inbound and an object without a protocol are kept. With the generated inbound that
  // makes three.
  const char* input = R"({"inbounds": [{"tag": "t", "protocol": "tun"}, "x",
      {"tag": "s", "protocol": "socks", "port": 10808}, {"tag": "n"}]})";
  json kept = Generate(input);
  ASSERT_EQ(kept["inbounds"].size(), 3u);
  EXPECT_EQ(kept["inbounds"][0]["tag"], "tun-in");
  EXPECT_EQ(kept["inbounds"][1]["tag"], "s");
  EXPECT_EQ(kept["inbounds"][2]["tag"], "n");
  XrayTunOptions opts;
  opts.KeepExistingInbounds = false;
  json only_tun = Generate(input, &opts);
  ASSERT_EQ(only_tun["inbounds"].size(), 1u);
  // Pins the whole generated inbound under default options, so a changed default or an added
  // member shows up here.
  EXPECT_EQ(only_tun["inbounds"][0], json::parse(R"({"tag": "tun-in", "port": 0, "protocol": "tun",
      "settings": {"name": "Vantora", "desc": "Wintun", "mtu": 1420, "gateway": ["10.0.0.1/24"],
        "dns": ["8.8.8.8"], "autoSystemRoutingTable": ["0.0.0.0/0"],
        "autoOutboundsInterface": "auto", "autoSystemWfpBlockLeak": ["dns", "misconfigtun"]},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"],
                   "routeOnly": true}})"));
}

TEST(XrayTunGenerator, RuleSanitising) {
  XrayTunOptions opts = Quiet();
  // The rules cover, in order: geodata alone, geodata with a port, no criteria, a numeric port, a
  // text port, a mixed ip list, and an element that is not an object. A port counts as a criterion
  // as text but not as the number 443.
  XrayTunGeneration g = GenerateXrayTunConfigWithWarnings(R"({"routing": {"rules": [
      {"domain": ["geosite:cn"], "outboundTag": "direct"},
      {"domain": ["geosite:cn"], "port": "443", "outboundTag": "direct"},
      {"outboundTag": "proxy"},
      {"port": 443, "outboundTag": "proxy"},
      {"port": "443", "outboundTag": "proxy"},
      {"ip": ["geoip:cn", "192.0.2.0/24"], "outboundTag": "proxy"},
      "odd"]}})",
                                                          &opts);
  ASSERT_TRUE(g.status);
  const std::string suffix = ": Vantora client does not ship geosite.dat/geoip.dat";
  // Warnings follow the order of the rules. The summaries no longer show "domain", because the
  // field was taken out before the rule was judged.
  EXPECT_THAT(g.warnings,
              ElementsAre("dropped domain rule \"geosite:cn\"" + suffix,
                          "dropped routing rule because all domain/ip criteria were geodata: "
                          R"({"outboundTag":"direct"})",
                          "dropped domain rule \"geosite:cn\"" + suffix,
                          "dropped routing rule because all domain/ip criteria were geodata: "
                          R"({"outboundTag":"direct","port":"443"})",
                          R"(dropped empty routing rule: {"outboundTag":"proxy"})",
                          R"(dropped empty routing rule: {"outboundTag":"proxy","port":443})",
                          "dropped ip rule \"geoip:cn\"" + suffix));
  EXPECT_EQ(opts.Warnings, g.warnings);
  json rules = json::parse(g.text)["routing"]["rules"];
  // Two generated rules, the IPv6 block and the direct one, come before the three that survive of
  // the seven.
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[2], json::parse(R"({"port": "443", "outboundTag": "proxy"})"));
  EXPECT_EQ(rules[3], json::parse(R"({"ip": ["192.0.2.0/24"], "outboundTag": "proxy"})"));
  EXPECT_EQ(rules[4], "odd");
}

TEST(XrayTunGenerator, RemovesPolicyMembersAndAppliesThePolicy) {
  XrayTunOptions opts = Quiet();
  // Mixed-case names check that the comparison ignores case; "per-app-proxy-other" checks that
  // names are matched whole and not by their common prefix.
  json out = Generate(R"({"Per-App-Proxy-Mode-WINDOWS": "bypass",
      "per-app-proxy-list-windows-add": "Telegram.exe", "PER-APP-PROXY-LIST": "x",
      "per-app-proxy-mode": "y", "per-app-proxy-list-set": "z", "per-app-proxy-other": 1})",
                      &opts);
  for (const char* gone : {"Per-App-Proxy-Mode-WINDOWS", "per-app-proxy-list-windows-add",
                           "PER-APP-PROXY-LIST", "per-app-proxy-mode", "per-app-proxy-list-set"}) {
    EXPECT_FALSE(out.contains(gone)) << gone;
  }
  EXPECT_TRUE(out.contains("per-app-proxy-other"));
  // The process rule comes third, behind the IPv6 block and the address rule.
  EXPECT_EQ(out["routing"]["rules"][2]["process"], json::array({"Telegram.exe"}));

  // The options' policy wins over the profile's.
  opts.ServerProcessBypass = ProcessBypassPolicy{true, false, {}};
  json off = Generate(R"({"per-app-proxy-list-windows-add": "Telegram.exe"})", &opts);
  // Two rules mean that the process rule is gone, although the profile still names Telegram.exe.
  EXPECT_EQ(off["routing"]["rules"].size(), 2u);
}

TEST(XrayTunGenerator, GeodataOnlyOptionListsAreWrittenAsNull) {
  XrayTunOptions opts = Quiet();
  opts.Gateway = {"geoip:private"};
  opts.AutoSystemRoutingTable = {"geoip:cn"};
  opts.DNSServers = {"geosite:google"};
  auto text = GenerateXrayTunConfig(R"({"dns": {"servers": ["1.1.1.1"]}})", &opts);
  ASSERT_TRUE(text);
  // Looked up in the raw text to show that null is written out, where an empty array or a left-out
  // member would not match.
  EXPECT_THAT(*text, HasSubstr("\"gateway\": null"));
  EXPECT_THAT(*text, HasSubstr("\"autoSystemRoutingTable\": null"));
  json out = json::parse(*text);
  EXPECT_EQ(out["inbounds"][0]["settings"]["dns"], json::array({"1.1.1.1"}));
  // The order is that in which the generator filters its lists, not the order of the assignments
  // above.
  EXPECT_THAT(opts.Warnings,
              ElementsAre("dropped geodata rule \"geoip:cn\" from AutoSystemRoutingTable",
                          "dropped geodata rule \"geoip:private\" from Gateway",
                          "dropped geodata rule \"geosite:google\" from DNSServers"));
}

TEST(XrayTunGenerator, CompileSubscriptionTunLeavesTheCallersRecordAlone) {
  XrayTunOptions opts = Quiet();
  opts.DNSServers = {"geosite:x"};  // raises a warning
  // Taken after the options are complete, so the comparison below would show a route appended to
  // the caller's record.
  const XrayTunOptions before = opts;
  auto config = CompileSubscriptionTun("{}", {"198.51.100.0/24"}, &opts);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Engine, "xray");
  // The run does raise a warning for "geosite:x", so an empty list here proves that it went to the
  // copy.
  EXPECT_THAT(opts.Warnings, IsEmpty());
  EXPECT_EQ(opts.ExcludeRoutes, before.ExcludeRoutes);
  json out = json::parse(config->Payload);
  EXPECT_EQ(out["routing"]["rules"][1]["ip"],
            json::parse(R"(["100.64.0.0/10", "198.51.100.0/24"])"));

  // Null options must behave as the defaults, not as an empty record.
  auto defaults = CompileSubscriptionTun("{}", {}, nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_THAT(json::parse(defaults->Payload)["routing"]["rules"][1]["ip"],
              Contains("100.64.0.0/10"));
}

TEST(XrayTunGenerator, OutputIsIndentedSortedAndHasNoTrailingLineFeed) {
  // The input has its names in reverse order, and its text holds the three characters that the
  // writer escapes.
  auto text = GenerateXrayTunConfig(R"({"zeta": "<&>", "alpha": 1})", nullptr);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"alpha\": 1,\n"));
  // The closing brace right after "zeta" shows that the member is sorted behind the generated
  // ones, such as "routing".
  EXPECT_THAT(*text, HasSubstr("\"zeta\": \"\\u003c\\u0026\\u003e\"\n}"));
  EXPECT_TRUE(text->ends_with("}"));
}

}  // namespace
}  // namespace vantora::engine
