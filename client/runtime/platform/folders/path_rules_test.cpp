/*
 * Runs a table of path pairs through SamePath and expects the stated answer in both argument
 * orders. The pairs cover letter case, "." and ".." steps, doubled and trailing separators,
 * letters beyond ASCII, and relative against absolute paths.
 */
#include "client/runtime/platform/folders/path_rules.h"

#include <gtest/gtest.h>

namespace vantora::platform {
namespace {

TEST(SamePathTest, ComparesCleanedTextIgnoringLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/var/lib/Vantora/network.recovery.json", "/var/lib/Vantora/network.recovery.json", true},
      {"/VAR/lib/vantora/NETWORK.recovery.json", "/var/lib/Vantora/network.recovery.json", true},
      {"/var/lib/./Vantora//network.recovery.json", "/var/lib/Vantora/network.recovery.json", true},
      {"/var/lib/other/../Vantora/x", "/var/lib/Vantora/x", true},
      // Only ASCII letters fold: "É" and "é" are other names.
      {"/data/\xc3\x89t\xc3\xa9", "/data/\xc3\xa9t\xc3\xa9", false},
      {"/var/lib/Vantora/", "/var/lib/Vantora", false},
      {"/var/lib/Vantora/x", "/var/lib/Vantora/x.json", false},
      {"var/lib/Vantora/x", "/var/lib/Vantora/x", false},
      {"/var/lib/Vantora/sub/x", "/var/lib/Vantora/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    // The swapped call pins the comparison as symmetric: a caller may pass the given path and the
    // expected one in either order.
    EXPECT_EQ(SamePath(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace vantora::platform
