// What NewDoH refuses before anything is dialled.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/runtime/resolver/doh.h"
#include "client/runtime/resolver/errors.h"

namespace vantora::resolver {
namespace {

// Checks the client's configuration rules without starting a proxy or a server. A table applies
// one change at a time to a configuration that is known to be accepted, and compares NewDoH's
// verdict with the expected one. Two further tests use a client that was made: one reads back the
// target and Host strings derived from the configuration, the other hands Exchange a malformed
// query.
netaddr::Address ZonedIp(std::string_view text) {
  // Zones are allowed here so that "2001:db8::53%eth0" parses and it is NewDoH that has to refuse
  // it. The result is dereferenced unchecked, so pass only literals that parse.
  return *netaddr::Address::Parse(text, {.allow_zone = true});
}

// The baseline has to stay acceptable, which the "as given" case checks: otherwise a refusal below
// could come from the baseline and not from the case's change. The values are positional, in the
// order of DoHConfiguration's fields.
DoHConfiguration Good() {
  return {"https://doh.example/dns-query",
          ZonedIp("192.0.2.53"),
          ZonedIp("127.0.0.1"),
          8118,
          "relay",
          "secret"};
}

TEST(DoHConfigurationTest, RefusesWhatThePeerMustNeverBeGiven) {
  struct Case {
    const char* name;
    std::function<void(DoHConfiguration&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as given", [](DoHConfiguration&) {}, true},
      {"scheme in capitals", [](auto& c) { c.URL = "HTTPS://doh.example/dns-query"; }, true},
      {"path only /", [](auto& c) { c.URL = "https://doh.example/"; }, true},
      {"port 443 written", [](auto& c) { c.URL = "https://doh.example:443/dns-query"; }, true},
      {"empty port", [](auto& c) { c.URL = "https://doh.example:/dns-query"; }, true},
      {"http", [](auto& c) { c.URL = "http://doh.example/dns-query"; }, false},
      {"port 8443", [](auto& c) { c.URL = "https://doh.example:8443/dns-query"; }, false},
      {"query", [](auto& c) { c.URL = "https://doh.example/dns-query?dns=x"; }, false},
      {"empty query", [](auto& c) { c.URL = "https://doh.example/dns-query?"; }, false},
      {"fragment", [](auto& c) { c.URL = "https://doh.example/dns-query#x"; }, false},
      {"user information", [](auto& c) { c.URL = "https://u:p@doh.example/dns-query"; }, false},
      {"no path", [](auto& c) { c.URL = "https://doh.example"; }, false},
      {"no host", [](auto& c) { c.URL = "https:///dns-query"; }, false},
      {"opaque", [](auto& c) { c.URL = "https:doh.example/dns-query"; }, false},
      {"line feed in the host", [](auto& c) { c.URL = "https://doh\n.example/x"; }, false},
      {"private bootstrap", [](auto& c) { c.Bootstrap = ZonedIp("10.1.2.3"); }, false},
      {"private IPv6 bootstrap", [](auto& c) { c.Bootstrap = ZonedIp("fd00::53"); }, false},
      {"loopback bootstrap", [](auto& c) { c.Bootstrap = ZonedIp("127.0.0.53"); }, false},
      {"IPv4-mapped bootstrap", [](auto& c) { c.Bootstrap = ZonedIp("::ffff:192.0.2.53"); }, false},
      {"zoned bootstrap", [](auto& c) { c.Bootstrap = ZonedIp("2001:db8::53%eth0"); }, false},
      {"IPv6 bootstrap", [](auto& c) { c.Bootstrap = ZonedIp("2001:db8::53"); }, true},
      {"proxy not loopback", [](auto& c) { c.ProxyAddress = ZonedIp("192.0.2.9"); }, false},
      {"proxy mapped", [](auto& c) { c.ProxyAddress = ZonedIp("::ffff:127.0.0.1"); }, false},
      {"proxy port 0", [](auto& c) { c.ProxyPort = 0; }, false},
      {"proxy on ::1", [](auto& c) { c.ProxyAddress = ZonedIp("::1"); }, true},
      {"empty password", [](auto& c) { c.Password.clear(); }, false},
      {"empty user", [](auto& c) { c.Username.clear(); }, false},
      {"user with ':'", [](auto& c) { c.Username = "re:lay"; }, false},
      {"password with a line feed", [](auto& c) { c.Password = "a\nb"; }, false},
      {"4096 bytes of credentials",
       [](auto& c) {
         // The bound is on both lengths together: 2048 + 2048 = 4096 is still accepted, so a
         // separator between the two is not counted.
         c.Username = std::string(2048, 'u');
         c.Password = std::string(2048, 'p');
       },
       true},
      {"4097 bytes of credentials",
       [](auto& c) {
         // One byte past the bound: 2048 + 2049 = 4097.
         c.Username = std::string(2048, 'u');
         c.Password = std::string(2049, 'p');
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so no change carries over into the next.
    DoHConfiguration config = Good();
    c.change(config);
    auto made = NewDoH(config);
    EXPECT_EQ(made.has_value(), c.accepted);
    if (!made) {
      EXPECT_TRUE(made.error().Is(ErrConfiguration));
    }
  }
}

TEST(DoHConfigurationTest, TargetNamesTheBootstrapAndHostKeepsTheURLsHost) {
  DoHConfiguration config = Good();
  config.URL = "https://Doh.Example:443/dns-query";
  config.Bootstrap = ZonedIp("2001:db8::53");
  auto made = NewDoH(config);
  ASSERT_TRUE(made);
  // An IPv6 bootstrap needs brackets in a URL, or its colons would run into the port's.
  EXPECT_EQ((*made)->target(), "https://[2001:db8::53]:443/dns-query");
  // The Host value keeps the capitals and the port as the URL wrote them.
  EXPECT_EQ((*made)->host(), "Doh.Example:443");
}

TEST(DoHConfigurationTest, AQueryOfTheWrongShapeNeverLeaves) {
  auto made = NewDoH(Good());
  ASSERT_TRUE(made);
  // Sixteen zero bytes are a full 12-byte DNS header that announces no question, with 4 bytes left
  // over.
  auto answer = (*made)->Exchange(Context::Background(), std::string(16, '\0'));
  ASSERT_FALSE(answer);
  // ErrMessage, not ErrExchange, shows that the query check ended the call and not a failed
  // connection.
  EXPECT_TRUE(answer.error().Is(ErrMessage));
}

}  // namespace
}  // namespace vantora::resolver
