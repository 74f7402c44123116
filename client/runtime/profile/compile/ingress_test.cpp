/*
 * Exercises CompileOwnedDNSIngress and ingressList on configurations produced by the project's own
 * compilers. Compiled and NimbarBridge build a base, Edited changes its payload, and Refusal turns
 * the outcome into text that a table can compare. The success tests check the added inbound and
 * rule and what must stay as it was. The refusal table starts from such bases and spoils one thing
 * per case, so a failure points at one check.
 */
#include "client/runtime/profile/compile/ingress.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "client/runtime/profile/compile/managed.h"
#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"

namespace vantora::profile {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace t = testing;

const std::string kPassword = "relay-password-0123456789_abcdefghij";  // 36 bytes
constexpr int64_t kPort = 25353;

// The mihomo and sing-box tests pass 0 and rely on a base with no listener or inbound; the first
// xray test passes 31000 and relies on there being exactly one.
engine::Config Compiled(const ordered_json& doc, int64_t port) {
  Result<Profile> p = Parse(doc.dump());
  EXPECT_TRUE(p.has_value());
  Result<engine::Config> c = CompileRuntime(*p, port);
  EXPECT_TRUE(c.has_value());
  return *c;
}

engine::Config NimbarBridge() {
  return *CompileNimbarManagedBridge(
      1080, 1081, "health-password-16", "VNL0000000001",
      *netaddr::Prefix::Parse("198.18.0.1/30", {.allow_host_bits = true}));
}

// The base with its payload changed.
engine::Config Edited(const engine::Config& base, const std::function<void(json&)>& change) {
  // json sorts object keys, so their order changes on the way through. That does not matter here:
  // members are found by name, and lists keep their order.
  json doc = json::parse(base.Payload);
  change(doc);
  return engine::Config{base.Engine, doc.dump()};
}

// Returns "accepted" or the error's text, so one EXPECT_EQ covers both outcomes. The defaults are
// valid values, which lets a case spell out just what it spoils.
std::string Refusal(const engine::Config& base, int64_t port = kPort,
                    const std::string& password = kPassword,
                    const std::string& outbound = "remote") {
  Result<engine::Config> r = CompileOwnedDNSIngress(base, port, password, outbound);
  return r ? "accepted" : r.error().Text();
}

TEST(OwnedDNSIngress, XrayAddsInboundAndFirstRuleAndKeepsTheRest) {
  const engine::Config base = Compiled(t::XrayHysteria2(), 31000);
  Result<engine::Config> r = CompileOwnedDNSIngress(base, kPort, kPassword, "remote");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Engine, "xray");
  // Plain json compares objects regardless of the key order in the text, so the checks below look
  // at content alone.
  json before = json::parse(base.Payload);
  json after = json::parse(r->Payload);
  ASSERT_EQ(after["inbounds"].size(), 2u);
  EXPECT_EQ(after["inbounds"][0], before["inbounds"][0]);
  EXPECT_EQ(after["inbounds"][1], json::parse(R"({"protocol":"http","tag":"vantora-owned-dns",
      "listen":"127.0.0.1","port":25353,"settings":{"accounts":[
      {"user":"vantora-dns","pass":")" + kPassword +
                                              R"("}]}})"));
  EXPECT_EQ(
      after["routing"]["rules"][0],
      json::parse(R"({"type":"field","inboundTag":["vantora-owned-dns"],"outboundTag":"remote"})"));
  // With the new rule taken out and the inbounds, already compared one by one, dropped from both
  // sides, what is left must be identical. This is what shows that nothing else was touched.
  after["routing"]["rules"].erase(0);
  after.erase("inbounds");
  before.erase("inbounds");
  EXPECT_EQ(after, before);
}

TEST(OwnedDNSIngress, MihomoListenerPortIsText) {
  Result<engine::Config> r =
      CompileOwnedDNSIngress(Compiled(t::MihomoHysteria2(), 0), kPort, kPassword, "remote");
  ASSERT_TRUE(r.has_value());
  const json doc = json::parse(r->Payload);
  EXPECT_EQ(doc["listeners"], json::parse(R"([{"name":"vantora-owned-dns","type":"http",
      "listen":"127.0.0.1","port":"25353","users":[{"username":"vantora-dns","password":")" +
                                          kPassword + R"("}],"proxy":"remote"}])"));
  // Position is the point: MATCH takes all traffic, so the ingress rule would have no effect after
  // it.
  EXPECT_EQ(doc["rules"][0], "IN-NAME,vantora-owned-dns,remote");
  EXPECT_EQ(doc["rules"][1], "MATCH,remote");
}

TEST(OwnedDNSIngress, SingBoxRemoteAndNimbarBridge) {
  Result<engine::Config> remote =
      CompileOwnedDNSIngress(Compiled(t::SingBox(), 0), kPort, kPassword, "remote");
  ASSERT_TRUE(remote.has_value());
  json doc = json::parse(remote->Payload);
  EXPECT_EQ(doc["inbounds"][0]["listen_port"], kPort);
  EXPECT_EQ(doc["inbounds"][0]["set_system_proxy"], false);
  EXPECT_EQ(doc["route"]["rules"], json::parse(R"([{"inbound":["vantora-owned-dns"],
      "action":"route","outbound":"remote"}])"));

  Result<engine::Config> bridge =
      CompileOwnedDNSIngress(NimbarBridge(), kPort, kPassword, "nimbar");
  ASSERT_TRUE(bridge.has_value());
  doc = json::parse(bridge->Payload);
  // The bridge's TUN and health inbounds plus the ingress make three. The bridge's own "final"
  // must survive beside the new rule.
  EXPECT_EQ(doc["inbounds"].size(), 3u);
  EXPECT_EQ(doc["route"]["rules"][0]["outbound"], "nimbar");
  EXPECT_EQ(doc["route"]["final"], "nimbar");
}

TEST(OwnedDNSIngress, Refusals) {
  const engine::Config xray = Compiled(t::XrayHysteria2(), 0);
  const engine::Config mihomo = Compiled(t::MihomoHysteria2(), 0);
  const engine::Config sing = Compiled(t::SingBox(), 0);
  struct Case {
    std::string name;
    std::string result;
  };
  // Numbers sit one step outside each limit. The "+" and "=" passwords are 31 letters and one
  // sign, a valid length of 32, so the character alone is at fault. "nimbar" passes the first
  // outbound check and is refused by the xray and mihomo functions, while "direct" fails at once.
  // The unknown engine gets a valid xray payload, which leaves its name as the sole reason.
  const Case cases[] = {
      {"port_1023", Refusal(xray, 1023)},
      {"port_65536", Refusal(xray, 65536)},
      {"password_31", Refusal(xray, kPort, std::string(31, 'p'))},
      {"password_129", Refusal(xray, kPort, std::string(129, 'p'))},
      {"password_plus", Refusal(xray, kPort, std::string(31, 'p') + "+")},
      {"password_equals", Refusal(xray, kPort, std::string(31, 'p') + "=")},
      {"xray_nimbar", Refusal(xray, kPort, kPassword, "nimbar")},
      {"mihomo_nimbar", Refusal(mihomo, kPort, kPassword, "nimbar")},
      {"unknown_outbound", Refusal(sing, kPort, kPassword, "direct")},
      {"unknown_engine", Refusal(engine::Config{"nimbar", xray.Payload})},
      {"empty_payload", Refusal(engine::Config{"xray", ""})},
      {"not_an_object", Refusal(engine::Config{"xray", "[1]"})},
      {"null_payload", Refusal(engine::Config{"xray", "null"})},
      {"two_remote_outbounds",
       Refusal(Edited(xray, [](json& d) { d["outbounds"][1]["tag"] = "remote"; }))},
      {"outbound_not_object", Refusal(Edited(xray, [](json& d) { d["outbounds"].push_back(1); }))},
      {"xray_remote_freedom",
       Refusal(Edited(xray, [](json& d) { d["outbounds"][0]["protocol"] = "freedom"; }))},
      {"xray_routing_missing", Refusal(Edited(xray, [](json& d) { d.erase("routing"); }))},
      {"xray_rules_not_list", Refusal(Edited(xray, [](json& d) { d["routing"]["rules"] = 1; }))},
      {"mihomo_mixed_port", Refusal(Edited(mihomo, [](json& d) { d["mixed-port"] = kPort; }))},
      {"mihomo_mode_global", Refusal(Edited(mihomo, [](json& d) { d["mode"] = "global"; }))},
      {"mihomo_rules_missing", Refusal(Edited(mihomo, [](json& d) { d.erase("rules"); }))},
      {"existing_ingress", Refusal(Edited(sing,
                                          [](json& d) {
                                            // The entry has no port, so the tag alone must cause
                                            // the refusal.
                                            d["inbounds"] = {{{"tag", "vantora-owned-dns"}}};
                                          }))},
      {"inbound_on_port", Refusal(Edited(sing,
                                         [](json& d) {
                                           d["inbounds"] = {{{"listen_port", kPort}}};
                                         }))},
      {"inbound_port_text", Refusal(Edited(sing,
                                           [](json& d) {
                                             // A sing-box entry with "port" in place of
                                             // "listen_port" is still compared, since ingressList
                                             // reads both keys.
                                             d["inbounds"] = {{{"port", "25353"}}};
                                           }))},
      {"inbound_port_range", Refusal(Edited(sing,
                                            [](json& d) {
                                              d["inbounds"] = {{{"port", "20000-30000"}}};
                                            }))},
      {"inbound_port_list", Refusal(Edited(sing,
                                           [](json& d) {
                                             // Neither number is 25353: the comma is enough for a
                                             // refusal, because lists are not taken apart.
                                             d["inbounds"] = {{{"port", "1,2"}}};
                                           }))},
      {"inbound_not_object", Refusal(Edited(sing, [](json& d) { d["inbounds"] = {"x"}; }))},
      {"inbounds_not_list", Refusal(Edited(sing, [](json& d) { d["inbounds"] = json::object(); }))},
      {"sing_box_route_missing", Refusal(Edited(sing, [](json& d) { d.erase("route"); }))},
      {"sing_box_remote_not_hysteria2",
       Refusal(Edited(sing, [](json& d) { d["outbounds"][0]["type"] = "vless"; }))},
      {"bridge_socks_version_number",
       Refusal(Edited(NimbarBridge(), [](json& d) { d["outbounds"][0]["version"] = 5; }), kPort,
               kPassword, "nimbar")},
      {"bridge_socks_not_loopback",
       Refusal(Edited(NimbarBridge(), [](json& d) { d["outbounds"][0]["server"] = "10.0.0.1"; }),
               kPort, kPassword, "nimbar")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, "invalid_profile") << c.name;

  // Other port values that cannot clash are ignored.
  EXPECT_EQ(Refusal(Edited(sing,
                           [](json& d) {
                             // true is not a number and 1 is not 25353, so both entries pass. This
                             // also shows that the round trip through Edited does not itself cause
                             // a refusal.
                             d["inbounds"] = {{{"port", true}}, {{"listen_port", 1}}};
                           })),
            "accepted");
}

TEST(OwnedDNSIngress, RouteWithoutRulesGetsExactlyTheNewRule) {
  const engine::Config sing = Compiled(t::SingBox(), 0);
  // Guards the premise: if the compiler began to write rules, the test would no longer reach the
  // case of a missing list.
  ASSERT_FALSE(json::parse(sing.Payload)["route"].contains("rules"));
  Result<engine::Config> r = CompileOwnedDNSIngress(sing, kPort, kPassword, "remote");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::parse(r->Payload)["route"]["rules"].size(), 1u);
}

TEST(OwnedDNSIngress, IsNeverAddedTwice) {
  for (const engine::Config& base :
       {Compiled(t::XrayHysteria2(), 0), Compiled(t::MihomoHysteria2(), 0),
        Compiled(t::SingBox(), 0)}) {
    Result<engine::Config> once = CompileOwnedDNSIngress(base, kPort, kPassword, "remote");
    ASSERT_TRUE(once.has_value()) << base.Engine;
    // The second call asks for 25354, so the port cannot be what clashes; the refusal has to come
    // from the ingress tag, or from its name in mihomo.
    EXPECT_EQ(Refusal(*once, kPort + 1), "invalid_profile") << base.Engine;
  }
}

TEST(OwnedDNSIngress, IngressListCases) {
  EXPECT_EQ(*ingressList(ordered_json::object(), "inbounds", kPort), ordered_json::array());
  // 1.5 is a number but not the port, and "8080" is other text without a comma or dash, so the
  // list comes back unchanged.
  const ordered_json keep = {{"inbounds", {{{"port", 1.5}}, {{"listen_port", "8080"}}}}};
  EXPECT_EQ(*ingressList(keep, "inbounds", kPort), keep["inbounds"]);
  // 25353.0 still counts as the port, because the comparison is made on doubles.
  EXPECT_FALSE(ingressList({{"inbounds", {{{"port", 25353.0}}}}}, "inbounds", kPort).has_value());
}

}  // namespace
}  // namespace vantora::profile
