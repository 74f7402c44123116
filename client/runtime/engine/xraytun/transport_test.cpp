/*
 * Runs the two routing edits on small JSON profiles and compares the resulting balancers, rules,
 * observatories and warnings with exact values. The forcing tests start from one shared profile
 * that already has a balancer, while the fallback tests build their own with balancers missing,
 * empty or present. A lambda collects warnings where their text matters, and a null callback is
 * passed where it does not.
 */
#include "client/runtime/engine/xraytun/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantora::engine {
namespace {

using json = ConfigJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// hy1 (Hysteria), vl1 and vl2 (VLESS) behind one balancer, a rule for each family.
json BalancedProfile() {
  // Returns a fresh copy on each call, so a test can edit one and compare it with another. The
  // "dns-vl" outbound and the untagged VLESS one must stay out of the families, and the "odd"
  // string is a balancer entry that is not an object.
  return json::parse(R"({
    "outbounds": [
      {"tag": "hy1", "protocol": "hysteria", "streamSettings": {"network": "hysteria"}},
      {"tag": "vl1", "protocol": "vless", "streamSettings": {"network": "xhttp"}},
      {"tag": "vl2", "protocol": "vless"},
      {"tag": "dns-vl", "protocol": "vless"},
      {"protocol": "vless"},
      {"tag": "direct", "protocol": "freedom"}],
    "routing": {
      "balancers": [{"tag": "auto", "selector": ["hy1"], "fallbackTag": "vl1"}, "odd"],
      "rules": [{"outboundTag": "hy1", "port": "443"}, {"outboundTag": "vl1", "port": "80"}]}})");
}

TEST(XrayTunTransport, ForcingXhttpRepointsBalancersAndHysteriaRules) {
  json profile = BalancedProfile();
  std::vector<std::string> warnings;
  ApplyTransportProtocol(profile, " XHTTP ", [&](const std::string& m) { warnings.push_back(m); });
  // The expected object has no `fallbackTag`, which shows that it was erased and not just
  // overwritten. The selector also proves that "dns-vl" was left out.
  EXPECT_EQ(profile["routing"]["balancers"][0],
            json::parse(R"({"tag": "auto", "selector": ["vl1", "vl2"]})"));
  EXPECT_EQ(profile["routing"]["balancers"][1], "odd");
  // The rule moves from hy1 to vl1, the first VLESS tag. The next rule already named vl1 and stays
  // the same.
  EXPECT_EQ(profile["routing"]["rules"][0]["outboundTag"], "vl1");
  EXPECT_EQ(profile["routing"]["rules"][1]["outboundTag"], "vl1");
  EXPECT_THAT(warnings, ElementsAre("transport forced to xhttp ([vl1 vl2])"));
}

TEST(XrayTunTransport, ForcingHysteriaTouchesOnlyBalancers) {
  // Both spellings must act alike, and the capital letter in the second checks that case is
  // ignored.
  for (const char* protocol : {"hysteria2", "Hysteria"}) {
    json profile = BalancedProfile();
    std::vector<std::string> warnings;
    ApplyTransportProtocol(profile, protocol, [&](const std::string& m) { warnings.push_back(m); });
    // The selector was already ["hy1"], so the visible change is the removed fallback.
    EXPECT_EQ(profile["routing"]["balancers"][0],
              json::parse(R"({"tag":"auto","selector":["hy1"]})"));
    // The rule aimed at vl1 keeps its target, because forcing Hysteria does not rewrite rules.
    EXPECT_EQ(profile["routing"]["rules"], BalancedProfile()["routing"]["rules"]);
    EXPECT_THAT(warnings, ElementsAre("transport forced to hysteria2 ([hy1])"));
  }
}

TEST(XrayTunTransport, NoChangeCases) {
  // Covers empty, blank, "auto" in either case, and a name that neither family answers to.
  for (const char* protocol : {"", "  ", "auto", "AUTO", "tcp"}) {
    json profile = BalancedProfile();
    std::vector<std::string> warnings;
    ApplyTransportProtocol(profile, protocol, [&](const std::string& m) { warnings.push_back(m); });
    EXPECT_EQ(profile, BalancedProfile()) << protocol;
    EXPECT_THAT(warnings, IsEmpty()) << protocol;
  }
  // The empty `routing` object is needed: without one the function returns before it looks for the
  // wanted family, and no warning would appear.
  json only_vless = json::parse(R"({"outbounds":[{"tag":"v","protocol":"vless"}],"routing":{}})");
  std::vector<std::string> warnings;
  ApplyTransportProtocol(only_vless, "hysteria2",
                         [&](const std::string& m) { warnings.push_back(m); });
  json only_hy = json::parse(R"({"outbounds":[{"tag":"h","protocol":"hysteria"}],"routing":{}})");
  ApplyTransportProtocol(only_hy, "xhttp", [&](const std::string& m) { warnings.push_back(m); });
  // Both calls add to the same list, so their warnings are expected in call order.
  EXPECT_THAT(warnings, ElementsAre("cannot force hysteria2: no hysteria outbounds found",
                                    "cannot force xhttp: no xhttp outbounds found"));
}

TEST(XrayTunFallback, SynthesisesBalancerObservatoryAndRepointsRules) {
  // The hy2 outbound has no protocol and is recognised by its network alone. With no `balancers`
  // key and both families present, the profile meets the conditions for synthesis.
  json profile = json::parse(R"({
    "outbounds": [{"tag": "hy1", "protocol": "hysteria"},
                  {"tag": "hy2", "streamSettings": {"network": "hysteria"}},
                  {"tag": "vl1", "protocol": "vless"}],
    "routing": {"rules": [{"outboundTag": "hy1"}, {"outboundTag": "hy2"},
                          {"outboundTag": "vl1"}]}})");
  std::vector<std::string> warnings;
  EXPECT_TRUE(
      EnsureFallbackIntegrity(&profile, [&](const std::string& m) { warnings.push_back(m); }));
  EXPECT_EQ(profile["routing"]["balancers"], json::parse(R"([{"tag": "hy-auto",
      "selector": ["hy1", "hy2"], "fallbackTag": "vl1", "strategy": {"type": "roundRobin"}}])"));
  // The observatory watches the fallback vl1 as well as the two selected servers.
  EXPECT_EQ(profile["burstObservatory"]["subjectSelector"], json::parse(R"(["hy1","hy2","vl1"])"));
  EXPECT_EQ(profile["burstObservatory"]["pingConfig"]["sampling"], 2);
  EXPECT_EQ(profile["routing"]["rules"], json::parse(R"([{"balancerTag": "hy-auto"},
      {"balancerTag": "hy-auto"}, {"outboundTag": "vl1"}])"));
  EXPECT_THAT(
      warnings,
      ElementsAre("synthesized hy-auto balancer with selector [hy1 hy2] and fallbackTag \"vl1\"",
                  "synthesized burstObservatory for Hysteria2 -> XHTTP fallback monitoring"));

  // Forcing XHTTP afterwards turns the synthesised balancer to the VLESS side.
  ApplyTransportProtocol(profile, "xhttp", nullptr);
  EXPECT_EQ(profile["routing"]["balancers"][0],
            json::parse(
                R"({"tag": "hy-auto", "selector": ["vl1"], "strategy": {"type": "roundRobin"}})"));
}

TEST(XrayTunFallback, LeavesExistingBalancersAndObservatories) {
  // No outbounds are given, so true can only come from the existing balancer, and the profile must
  // come back unchanged.
  json with_balancer = json::parse(R"({"routing": {"balancers": [{"tag": "b"}]}})");
  json before = with_balancer;
  EXPECT_TRUE(EnsureFallbackIntegrity(&with_balancer, nullptr));
  EXPECT_EQ(with_balancer, before);

  // The empty balancer array still leads to synthesis, but the existing `observatory` must prevent
  // a second one from being added.
  json observed = json::parse(R"({"observatory": {"subjectSelector": ["x"]},
    "outbounds": [{"tag": "h", "protocol": "hysteria"}, {"tag": "v", "protocol": "vless"}],
    "routing": {"balancers": []}})");
  EXPECT_TRUE(EnsureFallbackIntegrity(&observed, nullptr));
  EXPECT_FALSE(observed.contains("burstObservatory"));
  EXPECT_EQ(observed["routing"]["balancers"].size(), 1u);

  // Reuses the previous profile with its observatory set to null and its balancers emptied, so
  // that synthesis runs again and this time must add `burstObservatory`.
  json null_observatory = observed;
  null_observatory["observatory"] = nullptr;
  null_observatory["routing"]["balancers"] = json::array();
  EXPECT_TRUE(EnsureFallbackIntegrity(&null_observatory, nullptr));
  EXPECT_TRUE(null_observatory.contains("burstObservatory"));
}

TEST(XrayTunFallback, OneFamilyOnlyGetsJustARoutingObject) {
  // The first profile has no `routing` and the second has a number there. Both must end with the
  // same default object, even though the call returns false.
  for (const char* text : {R"({"outbounds": [{"tag": "h", "protocol": "hysteria"}]})",
                           R"({"outbounds": [{"tag": "v", "protocol": "vless"}], "routing": 3})"}) {
    json profile = json::parse(text);
    EXPECT_FALSE(EnsureFallbackIntegrity(&profile, nullptr));
    EXPECT_EQ(profile["routing"],
              json::parse(R"({"domainStrategy": "IPIfNonMatch", "rules": []})"));
    EXPECT_FALSE(profile.contains("burstObservatory"));
  }
  // A null profile is refused without being dereferenced.
  EXPECT_FALSE(EnsureFallbackIntegrity(nullptr, nullptr));
}

}  // namespace
}  // namespace vantora::engine
