#include "client/runtime/profile/subscription/link_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora::profile::subscription {
namespace {

// What the host does with a link it is sent: normalise, parse, judge.
bool Accepted(std::string_view text) {
  Result<ParsedURL> url = ParseURL(normalizeVuruSubscriptionURL(text));
  return url && vuruSubscriptionURL(*url);
}

TEST(LinkPolicyTest, ServiceDomainsArePrimaryAndSecondary) {
  EXPECT_EQ(PrimaryServiceDomain(), "vantora.app");
  EXPECT_EQ(SecondaryServiceDomain(), "vantora.net");
}

TEST(LinkPolicyTest, NormalisesDeepLinks) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  VANTORA://sub.vantora.app/s/abc?t=1 \n", "https://sub.vantora.app/s/abc?t=1"},
      {"vantora://https://Sub.vantora.net/s/X", "https://Sub.vantora.net/s/X"},
      {"Vantora://HTTP://sub.vantora.app/s", "HTTP://sub.vantora.app/s"},
      {"vantora://import?url=https%3A%2F%2Fsub.vantora.net%2Fs%2F1%3Fa%3Db",
       "https://sub.vantora.net/s/1?a=b"},
      // A wrapped deep link is normalised again.
      {"vantora://import?url=vantora%3A%2F%2Fsub.vantora.app%2Fs", "https://sub.vantora.app/s"},
      // An empty parameter counts as none.
      {"vantora://sub.vantora.app/s?url=", "https://sub.vantora.app/s?url="},
      {" https://sub.vantora.app/s ", "https://sub.vantora.app/s"},
      {"not a link", "not a link"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeVuruSubscriptionURL(c.in), c.want) << c.in;
  }
}

TEST(LinkPolicyTest, AcceptsOnlyHttpsLinksOnTheServiceDomains) {
  struct Case {
    std::string link;
    bool accepted;
  } cases[] = {
      {"https://vantora.app/s/abc", true},
      {"https://sub.vantora.app/s/abc?x=1&y=2", true},
      {"https://a.b.vantora.net/s", true},
      {"https://sub.vantora.app:443/s", true},
      {"https://sub.vantora.app:8443/s", false},
      {"https://user@sub.vantora.app/s", false},
      {"https://user:secret@sub.vantora.app/s", false},
      {"https://sub.vantora.app/s#part", false},
      {"https://sub.vantora.app/s#", false},
      // Names do not depend on letter case.
      {"https://SUB.Vantora.APP/s", true},
      {"HTTPS://sub.vantora.net/s", true},
      // A label fused with the domain, or the domain in another place, is someone else's host.
      {"https://subvantora.app/s", false},
      {"https://vantora.app.example.com/s", false},
      {"https://example.com/vantora.app", false},
      {"https://example.com/?u=https://vantora.app", false},
      {"http://sub.vantora.app/s", false},
      {"ftp://sub.vantora.app/s", false},
      // Deep-link forms land on the same rules.
      {"vantora://sub.vantora.app/s/abc", true},
      {"vantora://https://sub.vantora.app/s/abc", true},
      {"vantora://http://sub.vantora.app/s/abc", false},
      {"vantora://import?url=https%3A%2F%2Fsub.vantora.net%2Fs", true},
      {"vantora://import?url=https%3A%2F%2Fsub.vantora.net%3A8443%2Fs", false},
      {"vantora://evil.example.com/s", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Accepted(c.link), c.accepted) << c.link;
  }
}

TEST(LinkPolicyTest, SwapsBetweenServiceDomains) {
  struct Case {
    std::string link;
    std::string_view target;
    std::string want;
  } cases[] = {
      {"https://a.b.vantora.net:443/s/x?q=1&r=%2F", "vantora.app",
       "https://a.b.vantora.app:443/s/x?q=1&r=%2F"},
      {"https://vantora.app/s", "vantora.net", "https://vantora.net/s"},
      {"https://user@Sub.Vantora.App/s#f", "vantora.net", "https://user@Sub.vantora.net/s#f"},
      {"https://sub.vantora.app", "vantora.net", "https://sub.vantora.net"},
      {"https://sub.vantora.app?x=vantora.app", "vantora.net",
       "https://sub.vantora.net?x=vantora.app"},
      {"https://example.com/vantora.app", "vantora.net", "https://example.com/vantora.app"},
      {"https://subvantora.app/s", "vantora.net", "https://subvantora.app/s"},
      {"no link at all vantora.app", "vantora.net", "no link at all vantora.app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swapVantoraSubscriptionDomain(c.link, c.target), c.want) << c.link;
  }
}

}  // namespace
}  // namespace vantora::profile::subscription
