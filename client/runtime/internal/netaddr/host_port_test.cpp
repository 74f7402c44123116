/*
 * Runs SplitHostPort over a table whose rows hold either the host and port to expect or a refusal.
 * Brackets are stripped from the host, and an empty port or an empty bracketed host still counts
 * as a split. The rows with a missing port separator or a misplaced bracket are refusals.
 */
#include "client/runtime/internal/netaddr/host_port.h"

#include <gtest/gtest.h>

namespace vantora::netaddr {
namespace {

TEST(HostPortTest, SplitsTheTwoWrittenForms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"example.org:443", true, "example.org", "443"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443"},
      {"example.org:", true, "example.org", ""},
      {"[]:80", true, "", "80"},
      {"example.org", false, "", ""},
      {"2001:db8::1", false, "", ""},  // a bare IPv6 literal is ambiguous
      {"[2001:db8::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1]:8]0", false, "", ""},
      {"a[b:80", false, "", ""},
      {"ab:8[0", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto split = SplitHostPort(c.in);
    // ASSERT stops the test on a mismatch, so the reads through split below cannot touch an empty
    // result.
    ASSERT_EQ(split.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace
}  // namespace vantora::netaddr
