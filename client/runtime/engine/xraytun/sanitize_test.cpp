/*
 * Runs subscription-like JSON and host texts through the geodata filters, the DNS and server
 * extraction, the rule helpers and the deduplication. Where warnings matter, a Collected sink
 * records them, and the tests fix their wording and order along with the rewritten value. Other
 * calls pass a null sink and look at the result alone. The last test also bounds the cost of
 * deduplication, by counting comparisons instead of measuring time.
 */
#include "client/runtime/engine/xraytun/sanitize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/support/hash_collisions.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Collected {
  std::vector<std::string> messages;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive each use of the sink.
  WarnFunc sink() {
    return [this](const std::string& m) { messages.push_back(m); };
  }
};

TEST(XrayTunSanitize, GeodataPattern) {
  // Both ways of lowering are covered: ASCII within the first 11 bytes after trimming is lowered
  // in place, while a byte of 0x80 or above there, as in "GEOS\xc4\xb0TE:cn", sends the text
  // through the full Unicode lowering.
  for (const char* yes :
       {"  GeoSite:CN ", "geoip:private", "ext:geoip.dat:ru", "ext:geosite.dat:x",
        // Spaces and letters beyond ASCII: U+3000 is trimmed, U+0130 lowers to "i".
        "\xe3\x80\x80GEOIP:ru", "GEOS\xc4\xb0TE:cn", "EXT:GEOS\xc4\xb0TE.dat",
        // Blanks at either end, ASCII or not.
        "\tgeoip:x", "geoip:\xe3\x80\x80", "geosite:cn\xc2\xa0", "GeoIP:\t \n", "Ext:GeoIP:ru",
        "GEOSITE:x"}) {
    EXPECT_TRUE(isGeodataPattern(yes)) << yes;
  }
  // A prefix counts only at the very start and unbroken. "ggeosite:x" and "egeoip:x" pass the
  // quick test of the first letter but fail the comparison, and "\xe3\x80" is a cut-off sequence,
  // not a blank that could be trimmed.
  for (const char* no : {"geosite", "ext:custom.dat:tag", "domain:geosite:x", "", "ext:geo",
                         "g\xc3\xa9osite:cn", "geo\xffip:cn", "geoip\xe3\x80\x80:cn", "geoip :cn",
                         "\xe3\x80geoip:cn", "ggeosite:x", "egeoip:x", "Geo", "e"}) {
    EXPECT_FALSE(isGeodataPattern(no)) << no;
  }
}

TEST(XrayTunSanitize, FilterGeodataSlice) {
  Collected w;
  // The first entry loses one part and stays, the second loses its only part and disappears, and
  // the third is rejoined with a bare comma, without its blank part.
  auto out = filterGeodataSlice({"10.0.0.0/8, geoip:private", "geosite:cn", " a , ,b"},
                                "ExcludeRoutes", w.sink());
  EXPECT_THAT(out, ElementsAre("10.0.0.0/8", "a,b"));
  EXPECT_THAT(w.messages, ElementsAre("dropped geodata rule \"geoip:private\" from ExcludeRoutes",
                                      "dropped geodata rule \"geosite:cn\" from ExcludeRoutes"));
  // A part is dropped here with nowhere to send the warning: filtering must work the same without
  // a sink.
  EXPECT_THAT(filterGeodataSlice({"geoip:cn"}, "Gateway", nullptr), IsEmpty());
}

TEST(XrayTunSanitize, DnsSection) {
  // The number 7 is neither text nor object and passes through. The first server object loses both
  // members, as its list ends up empty and its "expectIPs" is a single geodata text; the second
  // keeps "example.org" and loses the "expectIPs" that was empty from the start.
  json config = json::parse(R"({"dns": {
    "servers": ["geosite:cn", "1.1.1.1", 7,
      {"address": "8.8.8.8", "domains": ["geosite:google"], "expectIPs": "geoip:us"},
      {"address": "9.9.9.9", "domains": ["geosite:x", "example.org"], "expectIPs": []}],
    "hosts": {"geosite:ads": "127.0.0.1", "example.org": "192.0.2.1"}}})");
  Collected w;
  sanitizeDNSConfig(config, w.sink());
  EXPECT_EQ(config["dns"], json::parse(R"({
    "servers": ["1.1.1.1", 7, {"address": "8.8.8.8"},
                {"address": "9.9.9.9", "domains": ["example.org"]}],
    "hosts": {"example.org": "192.0.2.1"}})"));
  // Servers warn in list order, with "domains" before "expectIPs", and hosts come last. Deleting
  // the empty "expectIPs" array raises no warning.
  EXPECT_THAT(
      w.messages,
      ElementsAre("dropped dns server \"geosite:cn\": geodata not supported in client",
                  "dropped dns server domain \"geosite:google\": geodata not supported in client",
                  "dropped dns server expectIP \"geoip:us\": geodata not supported in client",
                  "dropped dns server domain \"geosite:x\": geodata not supported in client",
                  "dropped dns host rule \"geosite:ads\": geodata not supported in client"));
  // A "dns" member that is not an object is left alone.
  json odd = {{"dns", "text"}};
  sanitizeDNSConfig(odd, nullptr);
  EXPECT_EQ(odd, (json{{"dns", "text"}}));
}

TEST(XrayTunSanitize, PrimaryDns) {
  // "localhost" is no address, so the search moves on to the host of the URL in the next server.
  EXPECT_EQ(extractPrimaryDNS(json::parse(
                R"({"dns":{"servers":["localhost",{"address":"https://192.0.2.53/dns-query"}]}})")),
            "192.0.2.53");
  EXPECT_EQ(extractPrimaryDNS(json::object()), "8.8.8.8");
  EXPECT_EQ(extractPrimaryDNS(json::parse(R"({"dns":{"servers":[{"address":5},"dns.example"]}})")),
            "8.8.8.8");
  const std::pair<const char*, const char*> cases[] = {
      {"tcp://192.0.2.53:53", "192.0.2.53"},
      {"[2001:db8::53]:53", "2001:db8::53"},
      {"2001:DB8::53", "2001:db8::53"},
      {"https://user@[2001:db8::1]:443/dns-query", "2001:db8::1"},
      {" 192.0.2.1 ", "192.0.2.1"},
      {"dns.example", ""},
      {"https://dns.example/dns-query", ""},
      {"https://192.0.2.1:x/q", ""},
      {"quic+local://192.0.2.9", "192.0.2.9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseDNSAddress(in), want) << in;
}

TEST(XrayTunSanitize, ServerHosts) {
  // The outbounds from "direct" on yield nothing: their tags are reserved, absent or not text, or
  // the entry is no object. The addresses 5 and "" are skipped inside outbounds that do count.
  json outbounds = json::parse(R"([
    {"tag": "proxy", "settings": {"vnext": [{"address": "Edge.Example.com:443"}, {"address": 5}]}},
    {"tag": "tr", "settings": {"servers": [{"address": "192.0.2.10"}, {"address": ""}]}},
    {"tag": "hy", "settings": {"address": "2001:db8::7"},
     "streamSettings": {"hysteriaSettings": {"address": "192.0.2.0/24"}}},
    {"tag": "rule", "settings": {"address": "domain:example.net"}},
    {"tag": "geo", "settings": {"address": "geoip:cn"}},
    {"tag": "direct", "settings": {"address": "192.0.2.99"}},
    {"tag": "block", "settings": {"address": "192.0.2.98"}},
    {"tag": "dns-out", "settings": {"address": "192.0.2.97"}},
    {"settings": {"address": "192.0.2.96"}},
    {"tag": 3, "settings": {"address": "192.0.2.95"}},
    "text"])");
  Collected w;
  ServerHosts hosts = extractServerAddresses(outbounds, w.sink());
  // The order is that of the outbounds, with "settings" read before "streamSettings". Single
  // addresses become /32 or /128 prefixes, while the /24 stays as given.
  EXPECT_THAT(hosts.ips, ElementsAre("192.0.2.10/32", "2001:db8::7/128", "192.0.2.0/24"));
  // The port is cut off but the case of the host is kept, and "domain:example.net" stays whole
  // because it already has the form of a rule.
  EXPECT_THAT(hosts.domains, ElementsAre("Edge.Example.com", "domain:example.net"));
  EXPECT_THAT(w.messages, ElementsAre("dropped geodata rule \"geoip:cn\": Vantora client does not "
                                      "ship geosite.dat/geoip.dat"));
}

// A host is an address, a prefix or a domain by what it parses as, whatever it looks like.
TEST(XrayTunSanitize, ClassifyHost) {
  struct Case {
    const char* host;
    const char* ip;      // or null
    const char* domain;  // or null
  };
  for (const Case& c : std::initializer_list<Case>{
           {"198.51.100.7", "198.51.100.7/32", nullptr},
           {" 198.51.100.7:8443 ", "198.51.100.7/32", nullptr},
           {"[2001:db8::1]:443", "2001:db8::1/128", nullptr},
           {"fe80::1", "fe80::1/128", nullptr},
           {"198.51.100.0/24", "198.51.100.0/24", nullptr},
           {"2001:db8::/32", "2001:db8::/32", nullptr},
           {"198.51.100.9/33", nullptr, "198.51.100.9/33"},
           {"01.2.3.4", nullptr, "01.2.3.4"},
           {"1.2.3", nullptr, "1.2.3"},
           {"cafe.example", nullptr, "cafe.example"},
           {"node.example/path", nullptr, "node.example/path"},
           {"node.example:443", nullptr, "node.example"},
       }) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> ips, domains;
    classifyHost(c.host, ips, domains, nullptr);
    // Null stands for an empty list, so a host that landed in both lists would fail.
    EXPECT_EQ(ips, c.ip ? std::vector<std::string>{c.ip} : std::vector<std::string>{});
    EXPECT_EQ(domains,
              c.domain ? std::vector<std::string>{c.domain} : std::vector<std::string>{});
  }
}

TEST(XrayTunSanitize, RuleFields) {
  // "domain" is an array and loses just its geodata text, keeping the number 4; "ip" is a single
  // geodata text, so the whole member goes.
  json rule = json::parse(R"({"domain": ["geosite:cn", "example.org", 4], "ip": "geoip:cn",
                              "port": 443})");
  Collected w;
  EXPECT_TRUE(sanitizeRuleField(rule, "domain", w.sink()));
  EXPECT_TRUE(sanitizeRuleField(rule, "ip", w.sink()));
  EXPECT_EQ(rule, json::parse(R"({"domain": ["example.org", 4], "port": 443})"));
  // Nothing left to drop, or nothing there: the rule stays as it is.
  for (const char* field : {"domain", "ip", "port"}) {
    EXPECT_FALSE(sanitizeRuleField(rule, field, w.sink())) << field;
  }
  EXPECT_EQ(rule, json::parse(R"({"domain": ["example.org", 4], "port": 443})"));
  // Compared after the second round of calls, so those must not have warned either.
  EXPECT_THAT(w.messages,
              ElementsAre("dropped domain rule \"geosite:cn\": Vantora client does not ship "
                          "geosite.dat/geoip.dat",
                          "dropped ip rule \"geoip:cn\": Vantora client does not ship "
                          "geosite.dat/geoip.dat"));
  json empty_ip = json::parse(R"({"ip": []})");
  // An empty array counts as a change even though it holds no geodata: the member is deleted and
  // the result is true.
  EXPECT_TRUE(sanitizeRuleField(empty_ip, "ip", nullptr));
  EXPECT_EQ(empty_ip, json::object());

  EXPECT_FALSE(hasRuleField(json{{"port", 443}}, "port"));
  EXPECT_FALSE(hasRuleField(json{{"port", "  "}}, "port"));
  EXPECT_TRUE(hasRuleField(json{{"port", "443"}}, "port"));
  EXPECT_FALSE(hasOtherRuleCriteria(json{{"port", 443}, {"outboundTag", "x"}}));
  EXPECT_TRUE(hasOtherRuleCriteria(json{{"attrs", {"x"}}}));
  // Members come out sorted by name, not in the order given, and "<" is written as an escape.
  EXPECT_EQ(summarizeRule(json{{"outboundTag", "a<b"}, {"domain", {"x"}}}),
            R"({"domain":["x"],"outboundTag":"a\u003cb"})");
}

TEST(XrayTunSanitize, Deduplicate) {
  // " a" is trimmed before it is compared, so the plain "a" after it is a repeat; case still tells
  // "b" from "B".
  EXPECT_THAT(deduplicateStrings({" a", "a", "", "b", "B"}), ElementsAre("a", "b", "B"));
}

// Server addresses made to share one value of the standard string hash, some given again: each
// kept once, in order, and each entry compared with a few others at most (under the standard
// hash every one is compared with every one before it).
TEST(XrayTunSanitize, DeduplicateAddressesSharingOneStandardHash) {
  std::vector<std::string> keys = test_keys::CollidingKeys(2048);
  // Blanks at either end would be trimmed, which changes the hash.
  std::erase_if(keys, [](const std::string& key) { return key.front() == ' ' || key.back() == ' '; });
  // With too few keys left, the upper bound on comparisons below would prove little.
  ASSERT_GT(keys.size(), 1500u);
  for (const std::string& key : keys) {
    // If the keys did not collide, the bound would hold under the standard hash too and the test
    // would show nothing.
    ASSERT_EQ(std::hash<std::string_view>{}(key), std::hash<std::string_view>{}(keys[0]))
        << "the standard library's string hash is not the one these keys are made for";
  }
  constexpr size_t kRepeated = 100;  // the first addresses given again at the end
  std::vector<std::string> entries = keys;
  entries.insert(entries.end(), keys.begin(), keys.begin() + kRepeated);

  uint64_t compares = 0;
  EXPECT_EQ(deduplicateStringsCounted(entries, &compares), keys);
  // Each repeated address has to be compared at least once with its first occurrence to be
  // recognised, so a smaller count means comparisons went uncounted.
  EXPECT_GE(compares, kRepeated);
  // At most 4 * 2148 = 8592, whereas comparing each of 1500 keys with all those before it would
  // take over a million.
  EXPECT_LE(compares, 4 * entries.size());
}

}  // namespace
}  // namespace vantora::engine
