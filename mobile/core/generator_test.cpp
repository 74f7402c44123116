/*
 * Checks the generator through its public functions, reading the resulting JSON rather than its
 * internals. Profiles built from share links exercise the form assembled from nodes, and profiles
 * that carry a whole Xray document exercise the form fitted around it. Rule order is compared
 * through short texts made by `RuleTargets`, since order decides which rule wins. Several results
 * are also passed to the desktop engine's configuration gate, and the last test hands both forms
 * to an installed v2ray binary.
 */
#include "mobile/core/generator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "mobile/core/documents.h"
#include "mobile/core/sanitize.h"

namespace vantora::mobile {
namespace {

// Not empty in either part, because the generator refuses an empty user or password before it does
// anything else.
const SocksCredentials kSocks{"session-user", "session-pass"};

// Uses `EXPECT` and not `ASSERT`, as gtest's fatal checks need a function returning void. The part
// after '#' in the link is what the tests later see as the node's id and tag.
MobileNode FromLink(const char* link) {
  auto node = MobileNode::fromUri(link);
  EXPECT_TRUE(node) << link;
  return *node;
}

// One server by name and one by number, because just the numeric one adds a host range. The order
// matters: tests take the named node as index 0 and the numeric one as index 1. No raw document is
// set, so the generator assembles.
MobileSubscriptionProfile LinkProfile() {
  MobileSubscriptionProfile profile;
  profile.nodes = {FromLink("vless://11111111-2222-4333-8444-555555555555@vl.example.com:443?type=tcp#vl"),
                   FromLink("hysteria2://pw@203.0.113.10:443#hy")};
  return profile;
}

// The configuration gate of the desktop engine, over what it knows: the top-level copy of the
// balancers is a mobile addition the gate has no section for.
void ExpectGateAccepts(Json config) {
  // The parameter is a copy, so removing the member here does not disturb the caller's
  // configuration.
  config.erase("balancers");
  auto gated = vuru::vuruConfigObject(config.dump());
  EXPECT_TRUE(gated) << gated.error().Text() << "\n" << config.dump(2);
}

// Writes each rule as its matcher keys joined by '+', an arrow and the target. A rule with
// `inboundTag`, `port` "853" and outbound `block` becomes "inboundTag+port->block". The outbound
// tag is preferred, then the balancer tag, then an empty text.
std::vector<std::string> RuleTargets(const Json& config) {
  std::vector<std::string> out;
  for (const Json& rule : config["routing"]["rules"]) {
    std::string matcher;
    for (const auto& [key, value] : rule.items()) {
      if (key != "type" && key != "outboundTag" && key != "balancerTag") {
        matcher += (matcher.empty() ? "" : "+") + key;
      }
    }
    out.push_back(matcher + "->" + rule.value("outboundTag", rule.value("balancerTag", "")));
  }
  return out;
}

// Runs with the default options, so each optional rule is present, and passes the second node
// explicitly to show that the caller's choice becomes the first outbound and the last rule's
// target.
TEST(MobileGeneratorTest, AssembledRuleOrderAndParts) {
  MobileSubscriptionProfile profile = LinkProfile();
  GenerateOptions options;
  options.customBypassDomains = {"*.Bank.example", "198.51.100.0/24"};
  auto config = generateCleanXrayConfig(profile, &profile.nodes[1], kSocks, options);
  ASSERT_TRUE(config) << config.error().Text();
  // Equal texts stand for different rules. The first "domain->direct" and "ip->direct" come from
  // the custom bypass list, the second "domain->direct" holds the game domains, and the second
  // "ip->direct" holds the fixed ranges.
  EXPECT_EQ(RuleTargets(*config),
            (std::vector<std::string>{"ip->block", "domain->direct", "ip->direct", "domain->direct",
                                      "inboundTag+port->block", "inboundTag+port->dns-out",
                                      "ip->direct", "inboundTag->hy"}));
  const Json& rules = (*config)["routing"]["rules"];
  // The custom entry "*.Bank.example" comes out in lower case, with its wildcard turned into a
  // `domain:` matcher, while the range in the same list went to the separate IP rule.
  EXPECT_EQ(rules[1]["domain"], Json::array({"domain:bank.example"}));
  EXPECT_EQ(rules[3]["domain"].size(), engine::DefaultGameBypassDomains.size());
  EXPECT_EQ(rules[4]["port"], "853");
  const Json& ranges = rules[6]["ip"];
  EXPECT_EQ(ranges[0], "10.0.0.0/8");
  // Last, because the server's address is added after the fixed ranges and this profile has no
  // excluded routes.
  EXPECT_EQ(ranges.back(), "203.0.113.10/32") << "the numeric server goes direct";
  std::vector<std::string> keys;
  for (const auto& [key, value] : config->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"log", "inbounds", "outbounds", "dns", "routing"}));
  const Json& outbounds = (*config)["outbounds"];
  // Two nodes plus direct, block and dns-out. The last of these, at index 4, must dial through the
  // chosen node.
  ASSERT_EQ(outbounds.size(), 5u);
  EXPECT_EQ(outbounds[0]["tag"], "hy");
  EXPECT_EQ(outbounds[1]["tag"], "vl");
  EXPECT_EQ(outbounds[4]["streamSettings"]["sockopt"]["dialerProxy"], "hy");
  ExpectGateAccepts(*config);
}

TEST(MobileGeneratorTest, LoopbackInboundDemandsTheSessionAccount) {
  MobileSubscriptionProfile profile = LinkProfile();
  // No node is given, so this also covers the path on which the generator chooses one itself.
  auto config = generateCleanXrayConfig(profile, nullptr, kSocks);
  ASSERT_TRUE(config);
  const Json& inbound = (*config)["inbounds"][0];
  EXPECT_EQ(inbound["listen"], "127.0.0.1");
  EXPECT_EQ(inbound["port"], kSocksInboundPort);
  EXPECT_EQ(inbound["settings"]["auth"], "password");
  EXPECT_EQ(inbound["settings"]["accounts"],
            Json::parse(R"([{"user": "session-user", "pass": "session-pass"}])"));
  // An empty password alone is enough for a refusal, even with a user name present.
  EXPECT_FALSE(generateCleanXrayConfig(profile, nullptr, SocksCredentials{"u", ""}));

  auto first = NewSocksCredentials();
  auto second = NewSocksCredentials();
  ASSERT_TRUE(first && second);
  // A lower bound on the length, so the generator may lengthen the password without breaking the
  // test. The next two checks rely on a repeat between two random draws being practically
  // impossible.
  EXPECT_GE(first->pass.size(), 32u);
  EXPECT_NE(first->user, second->user);
  EXPECT_NE(first->pass, second->pass);
}

TEST(MobileGeneratorTest, OptionsShapeTheRanges) {
  MobileSubscriptionProfile profile = LinkProfile();
  profile.excludeRoutes = {"10.0.0.0/8", "geoip:ru", "203.0.113.0/24"};
  GenerateOptions options;
  options.lanBypass = false;
  options.blockIpv6 = false;
  options.gameBypass = false;
  auto config = generateCleanXrayConfig(profile, &profile.nodes[0], kSocks, options);
  ASSERT_TRUE(config);
  // With the three options off and no custom entries, the four optional rules vanish and the
  // ranges move up to index 2.
  EXPECT_EQ(RuleTargets(*config),
            (std::vector<std::string>{"inboundTag+port->block", "inboundTag+port->dns-out",
                                      "ip->direct", "inboundTag->vl"}));
  EXPECT_EQ((*config)["routing"]["rules"][2]["ip"],
            Json::parse(R"(["127.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "::1/128",
                            "fc00::/7", "fe80::/10", "10.0.0.0/8", "203.0.113.0/24"])"))
      << "a named server adds no host range; geodata never enters";
}

TEST(MobileGeneratorTest, NodeChoice) {
  MobileSubscriptionProfile profile;
  profile.nodes = {FromLink("vless://u@a.example.com#a"), FromLink("trojan://p@b.example.com#b"),
                   FromLink("hysteria2://p@c.example.com#c")};
  profile.selectedNodeId = "b";
  // The selected node is b, yet a named transport looks for a fitting node first: c by its
  // protocol, then a as a VLESS node. With "auto" the selection counts.
  EXPECT_EQ(chooseNode(profile, "hysteria2")->id, "c");
  EXPECT_EQ(chooseNode(profile, "xhttp")->id, "a");
  EXPECT_EQ(chooseNode(profile, "auto")->id, "b");
  // Removes c, the one hysteria node, so that the transport finds no match and falls back to the
  // selection.
  profile.nodes.pop_back();
  EXPECT_EQ(chooseNode(profile, "hysteria2")->id, "b") << "no hysteria node: the selected one";
  profile.selectedNodeId.reset();
  EXPECT_EQ(chooseNode(profile, "auto")->id, "a");

  MobileSubscriptionProfile empty;
  // Neither a given node nor one to choose, which must give the `no_nodes` error together with its
  // user-facing text.
  auto none = generateCleanXrayConfig(empty, nullptr, kSocks);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoNodes));
  EXPECT_EQ(none.error().Text(), kNoNodesMessage);
}

// A document with one part for each decision of the fitting step: a tun inbound and one on port
// 10808 to drop, one to keep, a server by number, one by name and one of an unsupported protocol,
// an untagged outbound, a `dns-` outbound that is not `dns-out`, a geodata rule and a rule leading
// to a balancer the document does not define.
Json BaseDocument() {
  return Json::parse(R"({
    "remarks": "Plan",
    "log": {"loglevel": "error"},
    "inbounds": [
      {"tag": "tun-in", "protocol": "tun", "settings": {}},
      {"tag": "old-socks", "port": 10808, "protocol": "socks"},
      {"tag": "http-in", "port": 18080, "listen": "127.0.0.1", "protocol": "http"}],
    "outbounds": [
      {"tag": "hy-main", "protocol": "hysteria", "settings": {"version": 2, "address": "203.0.113.7", "port": 443}},
      {"tag": "xh-backup", "protocol": "vless", "settings": {"vnext": [{"address": "edge.example.net", "port": 443,
         "users": [{"id": "11111111-2222-4333-8444-555555555555", "encryption": "none"}]}]},
       "streamSettings": {"network": "xhttp"}},
      {"tag": "legacy", "protocol": "vmess", "settings": {"vnext": [{"address": "old.example.org", "port": 443}]}},
      {"protocol": "freedom", "settings": {}},
      {"tag": "dns-fallback", "protocol": "dns"},
      {"tag": "direct", "protocol": "freedom"}],
    "routing": {"rules": [
      {"type": "field", "domain": ["geosite:category-ads"], "outboundTag": "block"},
      {"type": "field", "network": "tcp,udp", "balancerTag": "hy-auto"}]}})");
}

// The raw document sends the generator down the fitting path, while the nodes extracted from it
// supply the choice and the primary and backup roles. Both must come from the same document, so
// that the node ids match its outbound tags.
MobileSubscriptionProfile BaseProfile(const Json& document) {
  MobileSubscriptionProfile profile;
  profile.rawProfileJson = ShareJson(document);
  profile.nodes = extractNodesFromProfileMap(document);
  return profile;
}

TEST(MobileGeneratorTest, BaseDocumentKeepsItsPartsAroundTheMobileInbound) {
  MobileSubscriptionProfile profile = BaseProfile(BaseDocument());
  // The vmess server yields no node, so two of the three servers remain.
  ASSERT_EQ(profile.nodes.size(), 2u);
  auto config = generateCleanXrayConfig(profile, nullptr, kSocks);
  ASSERT_TRUE(config) << GeodataViolationDebugText(config.error());
  const Json& c = *config;
  ASSERT_EQ(c["inbounds"].size(), 2u) << "the tun inbound and the port 10808 inbound are dropped";
  EXPECT_EQ(c["inbounds"][0]["tag"], "socks-in");
  EXPECT_EQ(c["inbounds"][1]["tag"], "http-in");
  std::vector<std::string> tags;
  for (const Json& o : c["outbounds"]) tags.push_back(o.value("tag", ""));
  // `block` stands last because the document had none and it was appended. `direct` was there
  // already and is not added twice.
  EXPECT_EQ(tags, (std::vector<std::string>{"hy-main", "xh-backup", "", "dns-fallback", "direct",
                                            "block"}))
      << "the vmess server is dropped; the untagged and dns- outbounds stay";
  EXPECT_EQ(RuleTargets(c),
            (std::vector<std::string>{"ip->block", "ip->direct", "domain->direct", "domain->direct",
                                      "inboundTag+port->block", "network->hy-auto"}))
      << "no catch-all rule while a base rule routes to the balancer; no port 53 rule";
  // The name of the dropped vmess server must not appear here, because endpoints are gathered
  // after the filter.
  EXPECT_EQ(c["routing"]["rules"][3]["domain"], Json::array({"edge.example.net"}));
  EXPECT_EQ(c["routing"]["rules"][1]["ip"].back(), "203.0.113.7/32");
  // The document names `hy-auto` in a rule but defines no balancers, so one is made from the node
  // roles and written at both levels.
  Json balancer = Json::parse(R"([{"tag": "hy-auto", "selector": ["hy-main"],
    "fallbackTag": "xh-backup", "strategy": {"type": "roundRobin"}}])");
  EXPECT_EQ(c["balancers"], balancer);
  EXPECT_EQ(c["routing"]["balancers"], balancer);
  EXPECT_EQ(c["burstObservatory"]["subjectSelector"], Json::parse(R"(["hy-main", "xh-backup"])"));
  EXPECT_EQ(c["burstObservatory"]["pingConfig"]["destination"], vuru::kVuruSecondaryProbeURL);
  // The document's own log level survives, since the default is filled in just where the member is
  // missing.
  EXPECT_EQ(c["log"]["loglevel"], "error");
  ExpectGateAccepts(c);

  // With a named transport, the same profile must turn its balancer rule into one for the backup
  // node and move that node's outbound to the front.
  GenerateOptions xhttp;
  xhttp.transportProtocol = "xhttp";
  auto rewritten = generateCleanXrayConfig(profile, nullptr, kSocks, xhttp);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(RuleTargets(*rewritten).back(), "network->xh-backup");
  EXPECT_EQ((*rewritten)["outbounds"][0]["tag"], "xh-backup");
}

TEST(MobileGeneratorTest, BaseDocumentDnsOutAndObservatory) {
  Json document = BaseDocument();
  // A bare `dns-out` without settings or stream settings, so that the generator has both to fill
  // in.
  document["outbounds"].push_back(Json::parse(R"({"tag": "dns-out", "protocol": "dns"})"));
  document["observatory"] = Json::parse(R"({"subjectSelector": ["hy-main"],
    "probeUrl": "https://www.gstatic.com/generate_204"})");
  // Without document rules nothing leads to a server, so the catch-all for the SOCKS inbound must
  // appear.
  document["routing"]["rules"] = Json::array();
  MobileSubscriptionProfile profile = BaseProfile(document);
  auto config = generateCleanXrayConfig(profile, nullptr, kSocks);
  ASSERT_TRUE(config);
  const Json& outbounds = (*config)["outbounds"];
  auto found = std::find_if(outbounds.begin(), outbounds.end(),
                            [](const Json& o) { return o.value("tag", "") == "dns-out"; });
  ASSERT_NE(found, outbounds.end());
  const Json& dns_out = *found;
  ASSERT_TRUE(dns_out.contains("settings") && dns_out.contains("streamSettings"));
  EXPECT_EQ(dns_out["settings"]["address"], "1.1.1.1");
  EXPECT_EQ(dns_out["streamSettings"]["sockopt"]["dialerProxy"], "hy-main");
  // The document's plain observatory keeps a burst observatory from being added, while the
  // balancer is decided separately and still comes.
  EXPECT_FALSE(config->contains("burstObservatory"));
  EXPECT_TRUE(config->contains("balancers"));
  EXPECT_EQ(RuleTargets(*config).back(), "inboundTag->hy-main");
}

// The document's own keys keep their order; what it lacks follows in the order the steps add
// it: the routing, then the balancer and its observatory, then DNS and the log level.
TEST(MobileGeneratorTest, BaseDocumentKeyOrder) {
  Json document = BaseDocument();
  document.erase("routing");
  document.erase("log");
  auto config = generateCleanXrayConfig(BaseProfile(document), nullptr, kSocks);
  ASSERT_TRUE(config) << config.error().Text();
  std::vector<std::string> keys;
  for (const auto& [key, value] : config->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"remarks", "inbounds", "outbounds", "routing",
                                            "balancers", "burstObservatory", "dns", "log"}));
  // The routing object was created by the generator here, and it must still receive the same
  // balancer as the top level.
  EXPECT_EQ((*config)["routing"]["balancers"], (*config)["balancers"]);
  ExpectGateAccepts(*config);
}

// A document as deep as the readers allow is copied and checked without trouble; a deeper one,
// which no reader of the gateway's answers lets through, is refused rather than walked.
TEST(MobileGeneratorTest, DeepDocumentsAreBoundedByTheReadersCap) {
  Json document = BaseDocument();
  Json deep = Json::array();
  // Each pass wraps the value once, so 501 arrays lie inside one another after the loop. Moving
  // the inner value avoids copying the whole nest each time.
  for (int i = 0; i < 500; ++i) deep = Json::array({std::move(deep)});
  document["extra"] = deep;
  auto config = generateCleanXrayConfig(BaseProfile(document), nullptr, kSocks);
  ASSERT_TRUE(config) << config.error().Text();
  // A top-level member unknown to the generator must come through unchanged.
  EXPECT_EQ((*config)["extra"], deep);

  // Another 100 levels make 601. The two loops bracket the cap without fixing its exact value in
  // this test.
  for (int i = 0; i < 100; ++i) deep = Json::array({std::move(deep)});
  document["extra"] = deep;
  auto refused = generateCleanXrayConfig(BaseProfile(document), nullptr, kSocks);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kDocumentTooDeep));
}

TEST(MobileGeneratorTest, GeodataHiddenInAnOutboundFails) {
  Json document = BaseDocument();
  // Placed in a free-text member of a server outbound, where the geodata is refused and not
  // removed as it was in a routing rule.
  document["outbounds"][0]["settings"]["note"] = "geosite:cn";
  auto config = generateCleanXrayConfig(BaseProfile(document), nullptr, kSocks);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(kGeodataViolation));
  // The reported path counts within the generated configuration. The index is 0 because the
  // altered outbound is also the chosen one and stands first.
  EXPECT_EQ(GeodataViolations(config.error()),
            std::vector<std::string>{"outbounds[0].settings.note: \"geosite:cn\""});
}

TEST(MobileGeneratorTest, ServerEndpointsAreClassified) {
  std::vector<std::string> addresses, domains;
  // Each entry covers one form of address: a URL with port and path, a nested object holding
  // bracketed IPv6, a server list with a port and a geodata text, a helper outbound to skip, and a
  // `vnext` list.
  extractServerEndpoints(Json::parse(R"([
    {"tag": "a", "settings": {"address": "https://Host.example:8443/x"}},
    {"tag": "b", "settings": {"address": {"address": "[2001:db8::1]"}}},
    {"tag": "c", "settings": {"servers": [{"address": "192.0.2.1:443"}, {"address": "geoip:cn"}]}},
    {"tag": "direct", "settings": {"address": "198.51.100.1"}},
    {"tag": "d", "settings": {"vnext": [{"address": "host.example"}]}}])"),
                         addresses, domains);
  EXPECT_EQ(addresses, (std::vector<std::string>{"2001:db8::1", "192.0.2.1"}));
  // Names are compared by exact text, so two spellings that differ in case both stay. The geodata
  // text and the address under `direct` appear in neither list.
  EXPECT_EQ(domains, (std::vector<std::string>{"Host.example", "host.example"}));
}

// v2ray of this machine predates QUIC sniffing; everything else it reads as written.
std::string ForV2ray(Json config) {
  Json& sniff = config["inbounds"][0]["sniffing"]["destOverride"];
  sniff.erase(std::remove(sniff.begin(), sniff.end(), Json("quic")), sniff.end());
  return config.dump();
}

TEST(MobileGeneratorTest, RealV2rayAcceptsGeneratedConfigurations) {
  const std::filesystem::path v2ray = "/usr/bin/v2ray";
  // A missing binary fails the test where `CI` is set and skips it elsewhere, so the check cannot
  // silently drop out of automated runs.
  if (!std::filesystem::exists(v2ray)) {
    if (std::getenv("CI") != nullptr) FAIL() << "v2ray is not installed";
    GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
  }
  // v2ray has no Hysteria outbound and no XHTTP transport: only VLESS over TCP nodes here.
  MobileSubscriptionProfile assembled;
  assembled.nodes = {FromLink("vless://11111111-2222-4333-8444-555555555555@vl.example.com:443?type=tcp#vl"),
                     FromLink("vless://11111111-2222-4333-8444-555555555556@192.0.2.9:8443?type=tcp#vl2")};
  // Leaves out inbounds, DNS and log, and has a bare `dns-out`, so v2ray judges the parts the
  // generator fills in. Its one rule leads to a server, so no catch-all is added.
  Json base = Json::parse(R"({"outbounds": [
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "edge.example.net", "port": 443,
        "users": [{"id": "11111111-2222-4333-8444-555555555555", "encryption": "none"}]}]}},
      {"tag": "dns-out", "protocol": "dns"}],
    "routing": {"rules": [{"type": "field", "domain": ["domain:example.org"], "outboundTag": "proxy"}]}})");
  GenerateOptions options;
  options.customBypassDomains = {"bank.example", "198.51.100.0/24"};
  // The first profile takes the assembling path and the second the fitting path, under the same
  // options.
  for (const MobileSubscriptionProfile& profile : {assembled, BaseProfile(base)}) {
    auto config = generateCleanXrayConfig(profile, nullptr, kSocks, options);
    ASSERT_TRUE(config) << config.error().Text();
    platform::SpawnOptions spawn;
    spawn.exe = v2ray;
    // The configuration goes in through standard input, so the session account is not written to a
    // file. `-test` checks it without starting the proxy.
    spawn.argv = {v2ray.string(), "-test", "-config", "stdin:"};
    spawn.stdin_mode = platform::StdinMode::kBytes;
    spawn.stdin_bytes = ForV2ray(*config);
    // A bound only against a hung child; v2ray's check itself takes well under a second.
    auto run = platform::RunBounded(Context::Background(), spawn, std::chrono::minutes(5));
    ASSERT_TRUE(run) << run.error().Text();
    // Both the printed verdict and the exit code are checked, so neither alone can pass the test.
    EXPECT_NE(run->stdout_text.find("Configuration OK"), std::string::npos) << run->stdout_text;
    EXPECT_EQ(run->exit.exit_code, 0) << run->stdout_text << run->stderr_text << "\n"
                                      << config->dump(2);
  }
}

}  // namespace
}  // namespace vantora::mobile
