/*
 * Pins down which SID texts ParseSid accepts, how ToString spells them and which error refused
 * text gives. Two tables drive the parsing tests, so a new spelling needs just a new row. The last
 * test compares a few of the built-in SIDs with their known text.
 */
#include "client/runtime/platform/identity/sid.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {
namespace {

TEST(SidTest, ParsesToCanonicalText) {
  // The rows cover a lower-case prefix, leading zeros, a hex authority small enough to be printed
  // in decimal, and the upper limits: 32-bit parts, a 48-bit authority and 15 sub-authorities.
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-5-32-544", "S-1-5-32-544"},
      {"S-1-5-021-0001-4294967295-3-1000", "S-1-5-21-1-4294967295-3-1000"},
      {"S-1-5", "S-1-5"},
      {"S-1-0x000000000005-18", "S-1-5-18"},
      {"S-1-0x123456789ABC-1", "S-1-0x123456789ABC-1"},
      {"S-1-0xffffffffffff-1", "S-1-0xFFFFFFFFFFFF-1"},
      {"S-1-4294967295-1", "S-1-4294967295-1"},
      {"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
  };
  for (const Case& c : cases) {
    Result<Sid> sid = ParseSid(c.text);
    ASSERT_TRUE(sid) << c.text << ": " << sid.error().Text();
    EXPECT_EQ(sid->ToString(), c.canonical) << c.text;
    // Canonical text must parse back to an equal Sid, so that it can be stored and compared in
    // place of the original.
    EXPECT_EQ(ParseSid(sid->ToString()).value(), *sid) << c.text;
  }
}

TEST(SidTest, RefusesMalformedText) {
  // Several rows sit one step past a limit: 4294967296 is 2^32, 0x1000000000000 is 2^48, and the
  // long row has 16 sub-authorities.
  const char* cases[] = {
      "",
      "S",
      "S-",
      "S-1",
      "S-1-",
      "S-1-5-",
      "S-1--5",
      "S-2-5-18",
      "S-0-5-18",
      "X-1-5-18",
      "S-1-5-18 ",
      " S-1-5-18",
      "S-1-+5-18",
      "S-1-5--18",
      "S-1-5-4294967296",
      "S-1-4294967296-1",
      "S-1-0x1000000000000-1",
      "S-1-0x-1",
      "S-1-0xG-1",
      "S-1-5-1a",
      "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
      "S-1-5-18\n",
  };
  for (const char* text : cases) {
    Result<Sid> sid = ParseSid(text);
    // Stops the test on an accepted text, as the next line reads the error.
    ASSERT_FALSE(sid) << "accepted \"" << text << "\"";
    EXPECT_TRUE(sid.error().HasWinCode(win::kErrorInvalidSid)) << text;
  }
}

TEST(SidTest, WellKnownSids) {
  EXPECT_EQ(LocalSystemSid().ToString(), "S-1-5-18");
  EXPECT_EQ(AdministratorsSid().ToString(), "S-1-5-32-544");
  EXPECT_EQ(EveryoneSid().ToString(), "S-1-1-0");
  EXPECT_EQ(AdministratorsSid().sub_authorities().back(), 544u);
}

}  // namespace
}  // namespace vantora::platform
