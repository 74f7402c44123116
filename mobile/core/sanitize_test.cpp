/*
 * Checks that copying a document without writing its text gives the tree that writing and reading
 * would give, and that cleaning built on such a copy removes geodata, refuses what it cannot reach
 * and leaves its input alone. The copy test takes DumpText followed by ReadDocument as the
 * reference and compares trees node by node. The last tests cover package names and the order of
 * the exclusion list.
 */
#include "mobile/core/sanitize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/runtime/internal/json/strict.h"
#include "mobile/core/documents.h"

namespace vantora::mobile {
namespace {

// The same tree, kind for kind (Json's == takes 5 and 5u for equal).
void ExpectSameTree(const Json& got, const Json& want, const std::string& where) {
  // The type comes first because it tells a signed 5 from an unsigned one. A failed ASSERT leaves
  // only the current call, so the callers go on with the sibling values.
  ASSERT_EQ(got.type(), want.type()) << where;
  if (got.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    // Both iterators move in step, so the order of members counts; the size check above keeps w
    // from running past its end.
    auto w = want.begin();
    for (auto g = got.begin(); g != got.end(); ++g, ++w) {
      ASSERT_EQ(g.key(), w.key()) << where;
      ExpectSameTree(g.value(), w.value(), where + "/" + g.key());
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) ExpectSameTree(got[i], want[i], where + "/" + std::to_string(i));
  } else {
    // Leaves are compared as text, which tells -0.0 from 0.0 where == would not. The replace
    // handler keeps dump from throwing on broken UTF-8.
    EXPECT_EQ(got.dump(-1, ' ', false, Json::error_handler_t::replace),
              want.dump(-1, ' ', false, Json::error_handler_t::replace))
        << where;
  }
}

Json Nested(int depth) {
  // Depth counts the arrays: Nested(1) is [1] and Nested(3) is [[[1]]].
  Json value = Json::array({1});
  for (int i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

// The copy is made without the text where it can be; it must be the tree the text gives.
TEST(DocumentCopyTest, GivesWhatTheTextRoundTripGives) {
  Json mixed = Json::object();
  mixed["port"] = 10808;                  // a signed integer is read back unsigned
  mixed["negative"] = -3;
  // Too large for a signed integer, so it must stay unsigned.
  mixed["big"] = std::numeric_limits<uint64_t>::max();
  // Must remain a floating-point number and not turn into the integer 5.
  mixed["whole"] = 5.0;
  mixed["zero"] = -0.0;
  mixed["tiny"] = 1e-300;
  mixed["text"] = "строка \"с\" \n управляющими \x01 знаками";
  mixed["list"] = Json::array({true, nullptr, Json::object(), Json::array(), "x"});
  mixed["b"] = 1;
  mixed["a"] = 2;  // member order is kept
  // Beyond the plain tree these are values a direct copy could get wrong: JSON has no form for NaN
  // or infinity, broken bytes are no valid text, and the last three depths lie below, at and above
  // the reader's limit.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"plain", mixed},
      {"scalar", Json(7)},
      {"not a number", Json{{"a", std::nan("")}, {"b", 1}}},
      {"infinite", Json::array({std::numeric_limits<double>::infinity(), 2})},
      {"broken text", Json{{"a", std::string("bad \xff byte")}, {"b", 3}}},
      {"broken key", Json{{std::string("k\xc3"), 1}, {"b", 3}}},
      {"deep but read", Nested(json::kLenientMaxDepth - 3)},
      {"near the cap", Nested(json::kLenientMaxDepth)},
      {"past the cap", Nested(json::kLenientMaxDepth + 1)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // The reference result, made by really writing and reading the text. It may be a failure, and
    // then both copies must fail alike.
    Result<Json> want = ReadDocument(DumpText(value), json::kLenientMaxDepth);
    for (const Result<Json>& got : {CopyThroughText(value), ThroughText(value)}) {
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        // The code and the text must both match, so a caller cannot tell which way the copy was
        // made.
        EXPECT_EQ(got.error().Code(), want.error().Code());
        EXPECT_EQ(got.error().Text(), want.error().Text());
      } else {
        ExpectSameTree(*got, *want, "");
      }
    }
    // Without a reference tree there is nothing to compare the member copy with.
    if (!want) continue;
    if (CopiesAsIs(value) && value.is_object()) {
      // The named member "list" is expected as null in its old place, while "absent", which the
      // object does not have, must not be added.
      Json emptied = *want;
      emptied["list"] = nullptr;
      ExpectSameTree(CopyMembersAsIs(value, {"list", "absent"}), emptied, "members");
    }
  }
}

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
  // The input is const, so this runs the overload that copies; the comparison below would show a
  // change made through it.
  auto cleaned = sanitizeConfig(input);
  ASSERT_TRUE(cleaned) << GeodataViolationDebugText(cleaned.error());
  EXPECT_EQ(input, before) << "the input is never changed";
  // Three of seven entries survive. The first rule loses its only condition, the second is held by
  // its inboundTag, the third keeps one network, and the port rule is untouched; the balancerTag
  // rule, the source rule and the bare text go.
  Json want = Json::parse(R"({
    "routing": {"rules": [
      {"type": "field", "inboundTag": ["socks-in"], "outboundTag": "x"},
      {"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"},
      {"type": "field", "port": "53", "outboundTag": "dns-out"}]},
    "dns": {"servers": [{"address": "1.1.1.1", "domains": [], "expectIPs": ["1.0.0.0/8"]}],
            "hosts": {"b.example": "1.1.1.1", "a.example": "2.2.2.2"}}})");
  // Compared as text to check the order too: "b.example" must stay before "a.example".
  EXPECT_EQ(cleaned->dump(), want.dump());

  // The only server is geodata, so the list is refilled with the two default resolvers.
  auto only_geosite = sanitizeConfig(Json::parse(R"({"dns": {"servers": ["geosite:cn"]}})"));
  ASSERT_TRUE(only_geosite);
  EXPECT_EQ((*only_geosite)["dns"]["servers"], Json::parse(R"(["1.1.1.1", "8.8.8.8"])"));
}

TEST(SanitizeConfigTest, GeodataLeftWhereCleaningDoesNotReachIsRefused) {
  // Here domain is a text and not a list, so the cleaning passes it by and the validation has to
  // catch it.
  auto result = sanitizeConfig(
      Json::parse(R"({"routing": {"rules": [{"type": "field", "domain": "geosite:cn"}]}})"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kGeodataViolation));
  EXPECT_EQ(result.error().Text(), kGeodataViolationMessage);
  // The path leads from the root to the text, which lets a reader of the error find the entry.
  EXPECT_EQ(GeodataViolations(result.error()),
            std::vector<std::string>{"routing.rules[0].domain: \"geosite:cn\""});
  EXPECT_EQ(GeodataViolationDebugText(result.error()),
            "GeodataViolationException: " + std::string(kGeodataViolationMessage) +
                " -> routing.rules[0].domain: \"geosite:cn\"");

  // A geodata key and a geodata text below it are separate findings, the key first. Its own dot is
  // not escaped in the path.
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
  // Each name breaks one rule: no dot, a part that starts with a digit, no text, 256 characters
  // where 255 are allowed, and an empty part.
  for (std::string name : {std::string("single"), std::string("com.9app"), std::string(""),
                           std::string("a.") + std::string(254, 'b'), std::string("com..x")}) {
    EXPECT_FALSE(isValidPackageName(name)) << name;
  }
}

TEST(DisallowedApplicationsTest, OrderOnceTrimmedAndValid) {
  MobileSubscriptionProfile profile;
  // "bad" has no dot and must be missing from the result.
  profile.disallowedApplications = {"com.bank.app", "com.roblox.client", "bad"};
  std::vector<std::string> got =
      resolveDisallowedApplications(true, profile, {" com.user.app ", "com.bank.app "});
  // Two valid names from the profile, one new from the user and sixteen built-in ones make
  // nineteen, less the game the profile already lists: eighteen.
  ASSERT_EQ(got.size(), 2u + 16u);
  EXPECT_EQ(got[0], "com.bank.app");
  EXPECT_EQ(got[1], "com.roblox.client");
  EXPECT_EQ(got[2], "com.user.app");
  // The first built-in game already stands at index 1, so the second one follows the user's
  // application.
  EXPECT_EQ(got[3], "com.tencent.ig");
  EXPECT_EQ(std::ranges::count(got, "com.roblox.client"), 1);
  EXPECT_EQ(resolveDisallowedApplications(false, profile, {}),
            (std::vector<std::string>{"com.bank.app", "com.roblox.client"}));
}

}  // namespace
}  // namespace vantora::mobile
