#include "client/runtime/vuru/prepare/endpoints.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/vuru/prepare/errors.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

// Address and port are JSON values rather than a string and a number so that cases can pass the
// wrong type, such as the port "443" or the address 7.
ordered_json Server(ordered_json address, ordered_json port = 443) {
  return {{"address", std::move(address)}, {"port", std::move(port)}};
}

// Puts the servers where EntriesOf looks for them under the given protocol: `vnext` for vless and
// vmess, settings itself for hysteria, `servers` for the rest.
ordered_json Outbound(std::string protocol, ordered_json servers, std::string network = "tcp") {
  ordered_json settings;
  if (protocol == "vless" || protocol == "vmess") {
    settings["vnext"] = std::move(servers);
  } else if (protocol == "hysteria") {
    // Settings can hold one server only, so any after the first are dropped.
    settings = servers.empty() ? ordered_json::object() : servers[0];
  } else {
    settings["servers"] = std::move(servers);
  }
  return {{"protocol", std::move(protocol)},
          {"settings", std::move(settings)},
          {"streamSettings", {{"network", std::move(network)}}}};
}

// A "vless" or "vmess" outbound in the flat form: its one server named in settings itself.
ordered_json Flat(std::string protocol, ordered_json server) {
  ordered_json settings = std::move(server);
  // The id lies beside address and port, as the flat form has it; the endpoint rules do not read
  // it.
  settings["id"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return {{"protocol", std::move(protocol)},
          {"settings", std::move(settings)},
          {"streamSettings", {{"network", "tcp"}}}};
}

// Every configuration gets a freedom outbound tagged "direct" and a blackhole outbound tagged
// "block". Neither names a server, so they must not change the expected endpoints, and the routing
// tests use their tags as rule targets.
std::string Config(ordered_json outbounds, ordered_json rules = ordered_json::array()) {
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  return ordered_json{{"outbounds", std::move(outbounds)},
                      {"routing", {{"rules", std::move(rules)}}}}
      .dump();
}

// A space separates address and port because a colon would run into an IPv6 address: "2001:db8::7
// 8443".
std::string Text(const ServerEndpoint& endpoint) {
  return endpoint.Address.ToString() + " " + std::to_string(endpoint.Port);
}

struct EndpointCase {
  std::string name;
  ordered_json outbounds;
  std::vector<std::string> want;  // empty: rejected
};

TEST(ServerEndpointsTest, AcceptsOnlyUsableServerAddresses) {
  // Most refused cases differ from a working server in one respect, so the refusal can be traced
  // to the rule in the case's name. A private address is accepted, while loopback, link-local and
  // multicast are not.
  const std::vector<EndpointCase> cases = {
      {"private address", {Outbound("vless", {Server("10.1.2.3")})}, {"10.1.2.3 443"}},
      {"IPv6 global", {Outbound("trojan", {Server("2001:db8::7", 8443)})}, {"2001:db8::7 8443"}},
      {"hysteria settings",
       {Outbound("hysteria", {Server("198.51.100.4", 4433)})},
       {"198.51.100.4 4433"}},
      {"each protocol of the table",
       {Outbound("http", {Server("192.0.2.1")}), Outbound("socks", {Server("192.0.2.2")}),
        Outbound("shadowsocks", {Server("192.0.2.3")}), Outbound("vmess", {Server("192.0.2.4")})},
       {"192.0.2.1 443", "192.0.2.2 443", "192.0.2.3 443", "192.0.2.4 443"}},
      {"repeats counted once",
       {Outbound("vless", {Server("192.0.2.1"), Server("192.0.2.1")}),
        Outbound("trojan", {Server("192.0.2.1")})},
       {"192.0.2.1 443"}},
      {"unspecified", {Outbound("vless", {Server("0.0.0.0")})}, {}},
      {"broadcast", {Outbound("vless", {Server("255.255.255.255")})}, {}},
      {"link-local", {Outbound("vless", {Server("169.254.1.1")})}, {}},
      {"loopback", {Outbound("vless", {Server("127.0.0.1")})}, {}},
      {"IPv6 loopback", {Outbound("vless", {Server("::1")})}, {}},
      {"multicast", {Outbound("vless", {Server("224.0.0.1")})}, {}},
      {"IPv4-mapped", {Outbound("vless", {Server("::ffff:192.0.2.1")})}, {}},
      {"zone", {Outbound("vless", {Server("2001:db8::1%eth0")})}, {}},
      {"host name", {Outbound("vless", {Server("edge.example.com")})}, {}},
      {"port 0", {Outbound("vless", {Server("192.0.2.1", 0)})}, {}},
      {"port 65536", {Outbound("vless", {Server("192.0.2.1", 65536)})}, {}},
      {"port as text", {Outbound("vless", {Server("192.0.2.1", "443")})}, {}},
      {"port with a fraction", {Outbound("vless", {Server("192.0.2.1", 443.5)})}, {}},
      {"address that is not text", {Outbound("vless", {Server(7)})}, {}},
      {"wireguard", {{{"protocol", "wireguard"}, {"settings", ordered_json::object()}}}, {}},
      {"no protocol", {{{"settings", ordered_json::object()}}}, {}},
      {"server protocol without servers", {Outbound("trojan", ordered_json::array())}, {}},
      {"no server at all", ordered_json::array(), {}},
      {"vless in the flat form", {Flat("vless", Server("203.0.113.10"))}, {"203.0.113.10 443"}},
      {"vmess in the flat form",
       {Flat("vmess", Server("203.0.113.11", 1234))},
       {"203.0.113.11 1234"}},
      {"flat form with an empty vnext list",
       {[] {
         ordered_json o = Flat("vless", Server("203.0.113.10"));
         // An empty list names no server, so it does not compete with the flat address and the
         // outbound is accepted.
         o["settings"]["vnext"] = ordered_json::array();
         return o;
       }()},
       {"203.0.113.10 443"}},
      {"flat form beside a vnext list",
       {[] {
         ordered_json o = Flat("vless", Server("203.0.113.10"));
         // Both servers would be accepted alone, so the refusal can come only from having the two
         // forms together.
         o["settings"]["vnext"] = {Server("203.0.113.12")};
         return o;
       }()},
       {}},
      {"flat form on loopback", {Flat("vless", Server("127.0.0.1"))}, {}},
      {"flat form with a host name", {Flat("vmess", Server("edge.example.com"))}, {}},
      {"flat form without a port", {Flat("vless", {{"address", "203.0.113.10"}})}, {}},
      {"flat address on a servers protocol", {Flat("trojan", Server("203.0.113.10"))}, {}},
  };
  for (const EndpointCase& c : cases) {
    Result<std::vector<ServerEndpoint>> got = vuruServerEndpoints(Config(c.outbounds));
    // The refusal carries one code for every rule, so the table can check that a case is refused
    // but not which rule refused it.
    if (c.want.empty()) {
      // The assertion ends the test here because the next line reads the error, which a successful
      // result does not have.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Code(), kServerEndpointRejected) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    std::vector<std::string> texts;
    for (const ServerEndpoint& endpoint : *got) texts.push_back(Text(endpoint));
    // The order is compared as well: endpoints come in first-seen order over all outbounds.
    EXPECT_EQ(texts, c.want) << c.name;
  }
}

// Distinct endpoints on a single address, told apart by port: 64 of them take the ports 1000 to
// 1063.
ordered_json Servers(int count) {
  ordered_json servers = ordered_json::array();
  for (int i = 0; i < count; ++i) servers.push_back(Server("192.0.2.1", 1000 + i));
  return servers;
}

TEST(ServerEndpointsTest, AllowsSixtyFourEndpoints) {
  Result<std::vector<ServerEndpoint>> at_limit =
      vuruServerEndpoints(Config({Outbound("trojan", Servers(64))}));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 64u);
  // One distinct endpoint above kVuruMaxServerEndpoints.
  Result<std::vector<ServerEndpoint>> over =
      vuruServerEndpoints(Config({Outbound("trojan", Servers(65))}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Code(), kServerEndpointRejected);
  // Repeats do not count against the limit.
  ordered_json repeated = Servers(64);
  // Port 1000 repeats the first entry, which makes 65 entries but still 64 distinct endpoints.
  repeated.push_back(Server("192.0.2.1", 1000));
  EXPECT_TRUE(vuruServerEndpoints(Config({Outbound("trojan", repeated)})).has_value());
}

TEST(ServerPermissionsTest, GivesEachEndpointItsTransportProtocol) {
  const std::string config = Config({Outbound("trojan", {Server("192.0.2.1")}, "kcp"),
                                     Outbound("trojan", {Server("192.0.2.1")}, "tcp"),
                                     Outbound("vless", {Server("192.0.2.2")}, "quic"),
                                     Outbound("vless", {Server("192.0.2.3")}, "hysteria"),
                                     Outbound("hysteria", {Server("192.0.2.4")}, "tcp"),
                                     Outbound("vless", {Server("192.0.2.5")}, "ws"),
                                     Outbound("vless", {Server("192.0.2.5")}, "xhttp"),
                                     Flat("vmess", Server("192.0.2.6"))});
  Result<std::vector<VuruEndpoint>> got = vuruServerPermissions(config);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> texts;
  for (const VuruEndpoint& permit : *got) {
    // The protocol is a uint8_t; std::to_string promotes it to int and prints 17, where streaming
    // it would write a character.
    texts.push_back(Text(permit.Address) + "/" + std::to_string(permit.Protocol));
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"192.0.2.1 443/17", "192.0.2.1 443/6", "192.0.2.2 443/17",
                                      "192.0.2.3 443/17", "192.0.2.4 443/17", "192.0.2.5 443/6",
                                      "192.0.2.6 443/6"}));
  // An address the endpoint rules refuse must yield no permits at all, under the same code.
  Result<std::vector<VuruEndpoint>> refused =
      vuruServerPermissions(Config({Outbound("vless", {Server("127.0.0.1")})}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), kServerEndpointRejected);
}

TEST(DirectRoutingTest, SetWhenARuleNamesTheFreedomOutbound) {
  const ordered_json proxy = {Outbound("vless", {Server("192.0.2.1")})};
  ordered_json proxy_tagged = proxy;
  // The tag lets a rule name the proxy, so the "proxy" case below fails on the protocol and not on
  // an unknown tag.
  proxy_tagged[0]["tag"] = "proxy";
  EXPECT_TRUE(vuruHasDirectRouting(Config(proxy_tagged, {{{"outboundTag", "direct"}}})));
  EXPECT_FALSE(vuruHasDirectRouting(Config(proxy_tagged, {{{"outboundTag", "proxy"}}})));
  // The tag exists, but its outbound is a blackhole: the protocol decides, not the presence of the
  // tag.
  EXPECT_FALSE(vuruHasDirectRouting(Config(proxy_tagged, {{{"outboundTag", "block"}}})));
  EXPECT_FALSE(vuruHasDirectRouting(Config(proxy_tagged)));
  // An untagged freedom outbound is not named by an empty outboundTag.
  ordered_json untagged = {{{"protocol", "freedom"}}};
  // Built without Config, which would add a tagged freedom outbound; here the untagged one stands
  // alone.
  EXPECT_FALSE(vuruHasDirectRouting(
      ordered_json{{"outbounds", untagged}, {"routing", {{"rules", {{{"outboundTag", ""}}}}}}}
          .dump()));
  // The function has no way to report an error, so unreadable text and a mistyped outboundTag both
  // answer false.
  EXPECT_FALSE(vuruHasDirectRouting("not json"));
  EXPECT_FALSE(vuruHasDirectRouting(Config(proxy_tagged, {{{"outboundTag", 5}}})));
}

}  // namespace
}  // namespace vantora::vuru
