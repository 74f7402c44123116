/*
 * Checks the domain dialog's texts with two tables: one maps typed entries to the message shown or
 * to none, the other maps entries to their stored form. Both run through the real bypass
 * normaliser, so a change in its rules can fail these tests as well.
 */
#include "mobile/screens/domain_bypass.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

TEST(DomainBypassTest, ValidateTable) {
  const std::string format =
      "Некорректный формат (например: example.com, *.example.org, 198.51.100.5)";
  struct Case {
    const char* text;
    std::optional<std::string> error;
  };
  // "2001:db8::/129" is refused because an IPv6 prefix has at most 128 bits. The rule prefixes
  // appear in mixed case and after a space to show that neither hides them.
  Case cases[] = {
      {"", "Введите адрес сайта, домен или IP"},
      {"  \t", "Введите адрес сайта, домен или IP"},
      {"GEOSITE:cn", "Специальные правила geosite: запрещены"},
      {" geoip:ru", "Специальные правила geoip: запрещены"},
      {"Regexp:.*", "Специальные правила regexp: запрещены"},
      {"ext:geosite.dat:x", "Специальные правила ext: запрещены"},
      {"exa mple.com", format},
      {"2001:db8::/129", format},
      {"  Example.COM ", std::nullopt},
      {"*.example.org", std::nullopt},
      {"198.51.100.5", std::nullopt},
      {"10.0.0.0/8", std::nullopt},
      {"https://www.example.com/path", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validateDomain(c.text), c.error) << c.text;
}

TEST(DomainBypassTest, SanitizeTable) {
  struct Case {
    const char* text;
    const char* stored;
  };
  // A link loses its scheme, user, port and path, a wildcard its "*.", and "/08" its leading zero.
  // The last row yields no rule at all and so shows the trimmed, lower-cased fallback.
  Case cases[] = {
      {"  Example.COM ", "example.com"},
      {"*.Example.org", "example.org"},
      {"https://user@www.example.com:8443/x", "www.example.com"},
      {"198.51.100.5", "198.51.100.5/32"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"[2001:db8::1]:443", "2001:db8::1/128"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"  NOT VALID  ", "not valid"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeDomain(c.text), c.stored) << c.text;
}

TEST(DomainBypassTest, PromptNamesBothExamples) {
  EXPECT_EQ(DomainDialogPrompt(), "Введите домен (например: example.com или *.example.org):");
}

}  // namespace
}  // namespace vantora::mobile
