/*
 * Runs single entries through `normalizeEntry` and whole lists through `normalize`, comparing the
 * exact rule text. The table pairs what a person might paste with the rule expected or a refusal,
 * and `isValid` has to agree on every row. The second test covers what only a list can show: the
 * split into two kinds, removal of repeats and the entry limit.
 */
#include "mobile/core/bypass.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

// Several rows sit on either side of a boundary: labels of 63 and 64 letters, or IPv6 prefixes 128
// and 129. The last one is refused, while the IPv4 prefix 33 falls back to a single address.
TEST(CustomBypassNormalizerTest, EntryTable) {
  struct Case {
    std::string entry;
    std::optional<std::string> want;  // none: refused
    bool is_ip = false;
  } cases[] = {
      {"https://user:pw@WWW.Example.COM:8443/path?q=1#top", "domain:www.example.com"},
      {"*.example.com", "domain:example.com"},
      {"*example.com", "domain:example.com"},
      {".example.com", "domain:example.com"},
      {"example.com.", "domain:example.com"},
      {"DOMAIN:Example.com", "domain:example.com"},
      {"Full:example.com", "domain:example.com"},
      {"example.com:8080", "domain:example.com"},
      {"  Mixed.Case.ORG  ", "domain:mixed.case.org"},
      {"пример.рф", "domain:xn--e1afmkfd.xn--p1ai"},
      {"1.2.3.4", "1.2.3.4/32", true},
      {"1.2.3.4:443", "1.2.3.4/32", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.0/08", "10.0.0.0/8", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"1.2.3.4/33", "1.2.3.4/32", true},
      {"1.2.3.4/abc", "1.2.3.4/32", true},
      {"01.2.3.4", "domain:01.2.3.4"},
      {"1.2.3.256", "domain:1.2.3.256"},
      {"[2001:db8::1]:443", "2001:db8::1/128", true},
      {"2001:db8::1", "2001:db8::1/128", true},
      {"2001:db8::/32", "2001:db8::/32", true},
      {"2001:db8::/128", "2001:db8::/128", true},
      {"2001:db8::/129", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"under_score.com", std::nullopt},
      {std::string(64, 'a') + ".com", std::nullopt},
      {std::string(63, 'a') + ".com", "domain:" + std::string(63, 'a') + ".com"},
      {"regexp:.*", std::nullopt},
      {"GEOSITE:cn", std::nullopt},
      {"geoip:ru", std::nullopt},
      {"ext:geosite.dat:x", std::nullopt},
      {"a\"b.com", std::nullopt},
      {"a'b.com", std::nullopt},
      {"a\\b.com", std::nullopt},
      {"a\tb.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
      {"http://", std::nullopt},
      {"x#y@host.example", "domain:host.example"},
  };
  for (const Case& c : cases) {
    auto item = CustomBypassNormalizer::normalizeEntry(c.entry);
    EXPECT_EQ(CustomBypassNormalizer::isValid(c.entry), c.want.has_value()) << c.entry;
    if (!c.want) {
      // The streamed message is evaluated only when the check fails, that is when `item` does hold
      // a value to read.
      EXPECT_FALSE(item) << c.entry << " gave " << item->value;
      continue;
    }
    // Has to be fatal, because the checks below dereference `item`.
    ASSERT_TRUE(item) << c.entry;
    EXPECT_EQ(item->value, *c.want) << c.entry;
    EXPECT_EQ(item->isIp, c.is_ip) << c.entry;
  }
}

TEST(CustomBypassNormalizerTest, NormalizeSplitsDedupesAndStopsAt500) {
  // Six entries give three rules: two pairs collapse to one each, and the underscore gets
  // "bad_entry" refused.
  std::vector<std::string> entries = {"Example.com", "*.example.com", "1.1.1.1", "1.1.1.1:53",
                                      "bad_entry", "2001:db8::/32"};
  NormalizedBypassResult result = CustomBypassNormalizer::normalize(entries);
  EXPECT_EQ(result.domainRules, std::vector<std::string>{"domain:example.com"});
  EXPECT_EQ(result.ipRules, (std::vector<std::string>{"1.1.1.1/32", "2001:db8::/32"}));

  std::vector<std::string> many;
  // All 600 names are distinct and valid, so only the limit can shorten the list, and the last one
  // kept is number 499.
  for (int i = 0; i < 600; ++i) many.push_back("host" + std::to_string(i) + ".example");
  result = CustomBypassNormalizer::normalize(many);
  ASSERT_EQ(result.domainRules.size(), 500u);
  EXPECT_EQ(result.domainRules.back(), "domain:host499.example");
}

}  // namespace
}  // namespace vantora::mobile
