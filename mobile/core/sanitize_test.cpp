#include "mobile/core/sanitize.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

TEST(SanitizeConfigTest, CleansRulesDnsAndHosts) {
  const Json input = Json::parse(R"({
    "routing": {"rules": [
      {"type": "field", "domain": ["geosite:cn", "GEOSITE:ru"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:cn"], "inboundTag": ["socks-in"], "outboundTag": "x"},
      {"type": "field", "ip": ["geoip:ru", "10.0.0.0/8", 5], "outboundTag": "direct"},
      {"type": "field", "balancerTag": "b"},
      {"type": "field", "source": ["1.2.3.4"], "outboundTag": "direct"},
      "not a rule",
      {"type": "field", "port": "53", "outboundTag": "dns-out"}]},
    "dns": {"servers": ["geosite:cn", {"address": "1.1.1.1", "domains": ["geosite:x"],
                                       "expectIPs": ["geoip:cn", "1.0.0.0/8"]}],
            "hosts": {"b.example": "1.1.1.1", "geosite:ads": "0.0.0.0", "a.example": "2.2.2.2"}}})");
  const Json before = input;
  auto cleaned = sanitizeConfig(input);
  ASSERT_TRUE(cleaned) << GeodataViolationDebugText(cleaned.error());
  EXPECT_EQ(input, before) << "the input is never changed";
  Json want = Json::parse(R"({
    "routing": {"rules": [
      {"type": "field", "inboundTag": ["socks-in"], "outboundTag": "x"},
      {"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"},
      {"type": "field", "port": "53", "outboundTag": "dns-out"}]},
    "dns": {"servers": [{"address": "1.1.1.1", "domains": [], "expectIPs": ["1.0.0.0/8"]}],
            "hosts": {"b.example": "1.1.1.1", "a.example": "2.2.2.2"}}})");
  EXPECT_EQ(cleaned->dump(), want.dump());

  auto only_geosite = sanitizeConfig(Json::parse(R"({"dns": {"servers": ["geosite:cn"]}})"));
  ASSERT_TRUE(only_geosite);
  EXPECT_EQ((*only_geosite)["dns"]["servers"], Json::parse(R"(["1.1.1.1", "8.8.8.8"])"));
}

TEST(SanitizeConfigTest, GeodataLeftWhereCleaningDoesNotReachIsRefused) {
  auto result = sanitizeConfig(
      Json::parse(R"({"routing": {"rules": [{"type": "field", "domain": "geosite:cn"}]}})"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kGeodataViolation));
  EXPECT_EQ(result.error().Text(), kGeodataViolationMessage);
  EXPECT_EQ(GeodataViolations(result.error()),
            std::vector<std::string>{"routing.rules[0].domain: \"geosite:cn\""});
  EXPECT_EQ(GeodataViolationDebugText(result.error()),
            "GeodataViolationException: " + std::string(kGeodataViolationMessage) +
                " -> routing.rules[0].domain: \"geosite:cn\"");

  EXPECT_EQ(findGeodataViolations(Json::parse(
                R"({"outbounds": [{"settings": {"ext:geoip.dat": ["geoip:ru"]}}]})")),
            (std::vector<std::string>{"key at outbounds[0].settings.ext:geoip.dat",
                                      "outbounds[0].settings.ext:geoip.dat[0]: \"geoip:ru\""}));
  EXPECT_TRUE(validateZeroGeodata(Json::parse(R"({"a": ["geosites", 1, null]})")));
}

TEST(PackageNameTest, Rule) {
  for (const char* name : {"com.example", "_a.b_9", "  com.example.app  "}) {
    EXPECT_TRUE(isValidPackageName(name)) << name;
  }
  for (std::string name : {std::string("single"), std::string("com.9app"), std::string(""),
                           std::string("a.") + std::string(254, 'b'), std::string("com..x")}) {
    EXPECT_FALSE(isValidPackageName(name)) << name;
  }
}

TEST(DisallowedApplicationsTest, OrderOnceTrimmedAndValid) {
  MobileSubscriptionProfile profile;
  profile.disallowedApplications = {"com.bank.app", "com.roblox.client", "bad"};
  std::vector<std::string> got =
      resolveDisallowedApplications(true, profile, {" com.user.app ", "com.bank.app "});
  ASSERT_EQ(got.size(), 2u + 16u);
  EXPECT_EQ(got[0], "com.bank.app");
  EXPECT_EQ(got[1], "com.roblox.client");
  EXPECT_EQ(got[2], "com.user.app");
  EXPECT_EQ(got[3], "com.tencent.ig");
  EXPECT_EQ(std::ranges::count(got, "com.roblox.client"), 1);
  EXPECT_EQ(resolveDisallowedApplications(false, profile, {}),
            (std::vector<std::string>{"com.bank.app", "com.roblox.client"}));
}

}  // namespace
}  // namespace vantora::mobile
