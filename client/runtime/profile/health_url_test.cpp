/*
 * Runs ParseHealthURL over a table of raw texts and compares the outcome with the expected parts.
 * A row that parses has its scheme, user flag and Hostname() checked, a refused row only its error
 * text.
 */
#include "client/runtime/profile/health_url.h"

#include <gtest/gtest.h>

namespace vantora::profile {
namespace {

// The fields after ok are read only when ok is true; refused rows leave them empty or false.
struct UrlCase {
  const char* raw;
  bool ok;
  const char* scheme;
  bool has_user;
  const char* hostname;
};

TEST(HealthURL, Table) {
  const UrlCase cases[] = {
      {"https://health.example.com/ping", true, "https", false, "health.example.com"},
      {"HTTP://Health.Example.com:8080/x?q=1#f", true, "http", false, "Health.Example.com"},
      {"https://user:pw@h.example.com/", true, "https", true, "h.example.com"},
      {"https://@h.example.com/", true, "https", true, "h.example.com"},
      {"http://[2001:db8::1]:80/", true, "http", false, "2001:db8::1"},
      {"http://[fe80::1%25eth0]/", true, "http", false, "fe80::1%eth0"},
      {"http://198.51.100.7", true, "http", false, "198.51.100.7"},
      {"http://h_x.example.com/", true, "http", false, "h_x.example.com"},
      {"http:example.com", true, "http", false, ""},  // opaque: no host
      {"//h.example.com/", true, "", false, "h.example.com"},
      {"https://h.example.com:80x/", false, "", false, ""},
      {"https://[::1/", false, "", false, ""},
      {"https://h example.com/", false, "", false, ""},
      {"https://h%41.example.com/", false, "", false, ""},  // ASCII escaped in a host
      {"https://h.example.com/%zz", false, "", false, ""},
      {"https://h.example.com/\x01", false, "", false, ""},
      {"https://us er@h.example.com/", false, "", false, ""},
      {":foo", false, "", false, ""},
  };
  for (const UrlCase& c : cases) {
    Result<HealthURL> url = ParseHealthURL(c.raw);
    // ASSERT rather than EXPECT, because the lines below read either the error or the value and
    // may do so only once the outcome matches the row. A mismatch therefore ends the whole table.
    ASSERT_EQ(url.has_value(), c.ok) << c.raw;
    if (!c.ok) {
      EXPECT_EQ(url.error().Text(), "invalid_profile");
      continue;
    }
    EXPECT_EQ(url->scheme, c.scheme) << c.raw;
    EXPECT_EQ(url->has_user, c.has_user) << c.raw;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.raw;
  }
}

}  // namespace
}  // namespace vantora::profile
