/*
 * Pins down how nodes and profiles of the mobile core are read, chosen and written back. The link
 * tests hand a URI to MobileNode::fromUri and compare both the node's fields and the outbound JSON
 * it carries; others start from an Xray outbound, a whole profile document or a cached profile.
 * The choice and round-trip tests change fields step by step on the same objects, so a later
 * expectation depends on the assignments above it.
 */
#include "mobile/core/model.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

TEST(MobileProtocolTest, TextsMapAfterTrimmingAndLowerCasing) {
  struct Case {
    const char* text;
    MobileProtocol want;
  } cases[] = {{" HY2 ", MobileProtocol::hysteria2}, {"Hysteria", MobileProtocol::hysteria2},
               {"hysteria2", MobileProtocol::hysteria2}, {"VLESS", MobileProtocol::vless},
               {"SS", MobileProtocol::shadowsocks},      {"trojan", MobileProtocol::trojan},
               {"vmess", MobileProtocol::other},         {"", MobileProtocol::other}};
  // An unknown text is no error: "vmess" and the empty text both give other. The text is streamed
  // so that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(MobileProtocolFromString(c.text), c.want) << c.text;
  EXPECT_EQ(MobileNodeRoleFromString(" Backup"), MobileNodeRole::backup);
  // Roles have a fallback too: a text that names no role gives standby.
  EXPECT_EQ(MobileNodeRoleFromString("main"), MobileNodeRole::standby);
  EXPECT_EQ(DebugText(MobileProtocol::vless), "MobileProtocol.vless");
  EXPECT_EQ(DebugText(MobileNodeRole::standby), "MobileNodeRole.standby");
}

TEST(MobileModelTest, OutboundTagAndGeodataTests) {
  // The mixed case matters: the built-in tags must be recognised however they are spelled, and an
  // empty tag does not count as a server either.
  for (const char* tag : {"", "DIRECT", "Block", "dns-out", "DNS-fallback"}) {
    EXPECT_FALSE(isServerOutboundTag(tag)) << tag;
  }
  EXPECT_TRUE(isServerOutboundTag("proxy"));
  EXPECT_TRUE(isGeodataPattern(" GeoSite:cn"));
  EXPECT_TRUE(isGeodataPattern("ext:geoip.dat:ru"));
  // The prefix needs its colon, so "geosites" is plain text, and a "geosite" further inside a
  // domain entry does not count.
  EXPECT_FALSE(isGeodataPattern("geosites"));
  EXPECT_FALSE(isGeodataPattern("domain:geosite.example.com"));
}

TEST(MobileNodeFromUriTest, VlessRealityXhttpLink) {
  auto node = MobileNode::fromUri(
      "vless://1b2c3d4e-0000-4000-8000-000000000001@Example.COM:8443"
      "?type=xhttp&security=reality&sni=cdn.example.net&pbk=PUBKEY#My%20node");
  ASSERT_TRUE(node) << node.error().Text();
  // The decoded fragment serves as the id and as the name; "%20" becomes a space.
  EXPECT_EQ(node->id, "My node");
  EXPECT_EQ(node->name, "My node");
  EXPECT_EQ(node->protocol, MobileProtocol::vless);
  EXPECT_EQ(node->role, MobileNodeRole::backup);
  // For vless the priority depends on the transport: xhttp gives 50, others 40.
  EXPECT_EQ(node->priority, 50);
  EXPECT_EQ(node->server, "example.com");
  EXPECT_EQ(node->port, 8443);
  EXPECT_EQ(node->transport, "xhttp");
  EXPECT_EQ(node->security, "reality");
  // The link has no encryption, sid or fp parameter, so this also checks their defaults: "none",
  // an empty shortId and "chrome".
  Json want = Json::parse(R"({
    "tag": "My node", "protocol": "vless",
    "settings": {"vnext": [{"address": "example.com", "port": 8443, "users": [
      {"id": "1b2c3d4e-0000-4000-8000-000000000001", "encryption": "none"}]}]},
    "streamSettings": {"network": "xhttp", "security": "reality", "realitySettings": {
      "serverName": "cdn.example.net", "publicKey": "PUBKEY", "shortId": "",
      "fingerprint": "chrome"}}})");
  EXPECT_EQ(*node->rawOutbound, want);
  EXPECT_EQ(node->rawOutbound->dump(), want.dump()) << "members keep their order";
}

TEST(MobileNodeFromUriTest, Hysteria2LinkWithoutFragmentPortOrQuery) {
  // With the optional parts missing, the name is built as scheme, dash and host, the port becomes
  // 443 and the network becomes quic.
  auto node = MobileNode::fromUri("hysteria2://secret@hy.example.com");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "hysteria2-hy.example.com");
  EXPECT_EQ(node->port, 443);
  EXPECT_EQ(node->transport, "quic");
  EXPECT_EQ(node->role, MobileNodeRole::primary);
  EXPECT_EQ(node->priority, 100);
  // Comparing the text also fixes the order of the members, so moving an assignment in fromUri
  // breaks this test.
  EXPECT_EQ(node->rawOutbound->dump(),
            R"({"tag":"hysteria2-hy.example.com","protocol":"hysteria","settings":{"version":2,)"
            R"("address":"hy.example.com","port":443,"auth":"secret"},)"
            R"("streamSettings":{"network":"quic"}})");
}

// The "hy2" spelling of the scheme gives the same runnable Hysteria outbound as "hysteria2".
TEST(MobileNodeFromUriTest, Hy2SchemeGivesAHysteriaOutboundOverQuic) {
  auto node = MobileNode::fromUri("hy2://pw@1.2.3.4:9443#fast");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->protocol, MobileProtocol::hysteria2);
  EXPECT_EQ(node->transport, "quic");
  EXPECT_EQ(node->rawOutbound->at("protocol"), "hysteria");
  EXPECT_EQ(node->rawOutbound->at("streamSettings").at("network"), "quic");
  EXPECT_EQ(node->rawOutbound->at("settings").at("port"), 9443);
}

TEST(MobileNodeFromUriTest, OtherProtocolsAreStandbyWithEmptySettings) {
  for (const char* link : {"trojan://pw@t.example.com:443#t", "ss://YWVzOnB3@s.example.com:8388"}) {
    auto node = MobileNode::fromUri(link);
    ASSERT_TRUE(node) << link;
    EXPECT_EQ(node->role, MobileNodeRole::standby) << link;
    EXPECT_EQ(node->priority, 10) << link;
    // Just hysteria and vless links get filled settings; for other protocols the object is present
    // but empty.
    EXPECT_EQ(node->rawOutbound->at("settings"), Json::object()) << link;
  }
  // An sni parameter without a security parameter is enough to make the security "tls".
  auto sni = MobileNode::fromUri("trojan://pw@t.example.com?sni=x.example.com");
  ASSERT_TRUE(sni);
  EXPECT_EQ(sni->security, "tls");
}

// The links fail at different steps of the parser: an inner space, an empty host, port 99999 above
// 65535, a bad escape, an empty scheme, an unclosed bracket. The last ones are not UTF-8: %C0%AF
// is an overlong form, %ED%A0%80 a surrogate, and the raw byte is refused before the link is
// split.
TEST(MobileNodeFromUriTest, RefusesBrokenLinks) {
  // Names and parameters become texts of the node's configuration: escapes that do not decode
  // to well-formed UTF-8 refuse the link, as a broken escape does.
  for (const char* link : {"not a link", "vless://", "vless://u@host:99999", "vless://u@h#%zz",
                           "://host", "vless://u@[::1", "vless://u@h#%FF%FE",
                           "vless://u@h?sni=%C0%AF#n", "vless://u@h?%ED%A0%80=1#n",
                           "vless://u@h\xFF#n"}) {
    auto node = MobileNode::fromUri(link);
    ASSERT_FALSE(node) << link;
    EXPECT_TRUE(node.error().Is(kInvalidShareLink));
  }
}

TEST(MobileNodeFromUriTest, NamesDecodeToText) {
  // Two escapes make one Cyrillic letter here, so UTF-8 can be checked only on the whole decoded
  // text, not escape by escape.
  auto node = MobileNode::fromUri("hysteria2://pw@hy.example.com#%D0%A3%D0%B7%D0%B5%D0%BB%201");
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(node->name, "Узел 1");
  EXPECT_EQ(node->rawOutbound->at("tag"), "Узел 1");
}

TEST(MobileNodeFromOutboundTest, RoleFromTagBeforeProtocol) {
  Json outbound = Json::parse(R"({"tag": " my-hy2 ", "protocol": "vless",
    "settings": {"vnext": [{"address": "v.example.com", "port": 1}],
                 "servers": [{"address": "s.example.com", "port": 2.9}]}})");
  MobileNode node = MobileNode::fromXrayOutbound(outbound, "Plan");
  EXPECT_EQ(node.id, "my-hy2");
  // The "hy2" inside the tag decides the role; the protocol vless does not get to make it a
  // backup.
  EXPECT_EQ(node.role, MobileNodeRole::primary);
  EXPECT_EQ(node.server, "s.example.com") << "servers overrides vnext";
  // The fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(node.port, 2);
  EXPECT_EQ(node.name, "Plan");
  // The stored outbound keeps its tag with the spaces, although the id is trimmed.
  EXPECT_EQ(*node.rawOutbound, outbound);

  // An address directly under settings is accepted as well. Without a tag the id is a fixed text,
  // and without a given name the id is the name.
  MobileNode bare = MobileNode::fromXrayOutbound(Json::parse(R"({"settings": {"address": "a"}})"),
                                                 std::nullopt);
  EXPECT_EQ(bare.id, "unknown-node");
  EXPECT_EQ(bare.protocol, MobileProtocol::other);
  EXPECT_EQ(bare.server, "a");
  EXPECT_EQ(bare.name, "unknown-node");
}

TEST(MobileProfileDocumentTest, ForeignEngineYieldsNothing) {
  Json doc = Json::parse(R"({"core": "sing-box", "outbounds": [
    {"tag": "proxy", "protocol": "vless", "settings": {}}]})");
  EXPECT_FALSE(isCompatibleXrayProfileMap(doc));
  EXPECT_TRUE(extractNodesFromProfileMap(doc).empty());
  // The same document becomes readable once its core names Xray, in whatever case this spelling
  // has; the two added outbounds must still give no node.
  doc["core"] = "Xray-Core";
  doc["outbounds"].push_back(Json::parse(R"({"tag": "direct", "protocol": "freedom"})"));
  doc["outbounds"].push_back(Json::parse(R"({"tag": "x", "protocol": "vmess"})"));
  EXPECT_TRUE(isCompatibleXrayProfileMap(doc));
  auto nodes = extractNodesFromProfileMap(doc);
  // Of three outbounds one is left: "direct" is a tag that isServerOutboundTag turns down, and
  // "vmess" maps to MobileProtocol::other.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, "proxy");
}

MobileNode Node(std::string id, MobileNodeRole role, int priority) {
  MobileNode node;
  node.id = std::move(id);
  // A node of protocol other is not chosen, so the helper sets a supported one.
  node.protocol = MobileProtocol::vless;
  node.role = role;
  node.priority = priority;
  return node;
}

TEST(MobileNodeChoiceTest, StandbyBeatsUnhealthyPrimary) {
  std::vector<MobileNode> nodes = {Node("p", MobileNodeRole::primary, 100),
                                   Node("s", MobileNodeRole::standby, 10)};
  nodes[0].isHealthy = false;
  ASSERT_NE(selectOptimalNodeFromList(nodes), nullptr);
  EXPECT_EQ(selectOptimalNodeFromList(nodes)->id, "s");
  nodes[0].isHealthy = true;
  // The third failure rules out a node even while it is marked healthy; with two it is still
  // chosen, as the next step shows.
  nodes[0].failureCount = 3;
  EXPECT_EQ(selectOptimalNodeFromList(nodes)->id, "s");
  nodes[0].failureCount = 2;
  EXPECT_EQ(selectOptimalNodeFromList(nodes)->id, "p");
}

TEST(MobileNodeChoiceTest, LatencyThenIdBreakTies) {
  std::vector<MobileNode> nodes = {Node("b", MobileNodeRole::primary, 100),
                                   Node("c", MobileNodeRole::primary, 100)};
  // Role and priority are equal, so latency decides: a measured 80 ms goes before a node without a
  // measurement.
  nodes[1].latencyMs = 80;
  EXPECT_EQ(selectOptimalNodeFromList(nodes)->id, "c");
  // With equal latencies the smaller id wins, "b" before "c".
  nodes[0].latencyMs = 80;
  EXPECT_EQ(selectOptimalNodeFromList(nodes)->id, "b");
  EXPECT_EQ(selectOptimalNodeFromList({}), nullptr);
  std::vector<MobileNode> unknown = {Node("o", MobileNodeRole::primary, 100)};
  // Even as the sole candidate, a node of an unsupported protocol gives a null result, so callers
  // must check the pointer.
  unknown[0].protocol = MobileProtocol::other;
  EXPECT_EQ(selectOptimalNodeFromList(unknown), nullptr);
}

TEST(MobileProfileJsonTest, RoundTripsAndDefaults) {
  const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
  auto cached = MobileSubscriptionProfile::fromJson(Json::parse(R"({
    "nodes": [{"id": "a", "port": 8443.9, "protocol": "vless", "role": "backup"}, 5],
    "excludeRoutes": ["10.0.0.0/8", "", 3], "selectedNodeId": "zzz", "title": null})"), now);
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ(cached->title, "Vantora");
  // The document has no update time, so the time passed in is taken.
  EXPECT_EQ(cached->lastUpdated, now);
  // The element 5 is no object and is skipped without failing the profile.
  ASSERT_EQ(cached->nodes.size(), 1u);
  EXPECT_EQ(cached->nodes[0].port, 8443);
  // A missing priority is read as 0; it is not derived from the role as it is for links.
  EXPECT_EQ(cached->nodes[0].priority, 0);
  EXPECT_EQ(cached->excludeRoutes, std::vector<std::string>{"10.0.0.0/8"});
  // The id "zzz" belongs to no node, and this gives null, not the first node.
  EXPECT_EQ(cached->selectedNode(), nullptr);

  MobileSubscriptionProfile profile = *cached;
  profile.expiresAt = now + std::chrono::hours(24);
  profile.selectedNodeId = "a";
  profile.nodes[0].lastChecked = now;
  profile.nodes[0].latencyMs = 12;
  Json json = profile.toJson();
  // These counts make a new or lost member of the profile or of a node show up here.
  ASSERT_EQ(json.size(), 14u);
  EXPECT_EQ(json.begin().key(), "url");
  EXPECT_EQ(json["nodes"][0].size(), 14u);
  // The zero time is passed so that a lastUpdated lost in the JSON would come back different and
  // fail the comparison.
  auto again = MobileSubscriptionProfile::fromJson(json, WallTime{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->toJson(), json);
  ASSERT_NE(again->selectedNode(), nullptr);
  EXPECT_EQ(again->selectedNode()->id, "a");

  // A member of the wrong type fails the whole read, unlike the null title above, which took its
  // default.
  EXPECT_FALSE(MobileSubscriptionProfile::fromJson(Json::parse(R"({"url": 5})"), now));
  EXPECT_FALSE(MobileSubscriptionProfile::fromJson(Json::parse(R"({"nodes": [{"id": []}]})"), now));
}

}  // namespace
}  // namespace vantora::mobile
