/*
 * Tests SDDL conversion from four sides: text that must survive a round trip unchanged, the model
 * built from a text, the single form chosen for equivalent spellings, and text that must be
 * refused. Most checks run over tables of strings, with the input added to the failure message to
 * identify the row.
 */
#include "client/runtime/platform/filesec/sddl.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {
namespace {

TEST(SddlTest, SystemStringsRoundTrip) {
  // Each string must already be in the form FormatSddl writes, with components, flags and names in
  // its order, because the result is compared as text. Add other spellings to
  // WritesTheCanonicalForm instead.
  const char* cases[] = {
      "D:P(A;;FA;;;SY)(A;;FA;;;BA)",
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
      "D:P(A;;FA;;;S-1-5-21-1-2-3-1000)(A;;FA;;;SY)(A;;FA;;;BA)",
      "O:SYG:SYD:P(A;;FA;;;SY)",
      "O:SYG:SYD:P(A;;FA;;;SY)(A;;GR;;;S-1-5-21-1-2-3-1000)",
      "O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-1000D:P(A;;FA;;;S-1-5-21-1-2-3-1000)",
      "O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-1000D:P(A;;GA;;;S-1-5-21-1-2-3-1000)",
      "O:BAG:BAD:PAI(D;OICIIO;0x1200a9;;;WD)(A;NP;RCSD;;;BU)(A;ID;FR;;;AU)",
      "D:NO_ACCESS_CONTROL",
      "D:",
      "O:SY",
      "D:(A;;GRGX;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
  };
  for (const char* text : cases) {
    Result<SecurityDescriptor> sd = ParseSddl(text);
    ASSERT_TRUE(sd) << text << ": " << sd.error().Text();
    EXPECT_EQ(FormatSddl(*sd), text);
  }
}

TEST(SddlTest, ParsesIntoTheModel) {
  SecurityDescriptor sd =
      ParseSddl("O:SYG:SYD:P(A;OICI;FA;;;SY)(D;IO;0x10000;;;S-1-5-21-1-2-3-1000)").value();
  EXPECT_EQ(sd.owner, LocalSystemSid());
  EXPECT_EQ(sd.group, LocalSystemSid());
  ASSERT_TRUE(sd.dacl);
  EXPECT_TRUE(sd.dacl->is_protected);
  EXPECT_FALSE(sd.dacl->is_null);
  ASSERT_EQ(sd.dacl->aces.size(), 2u);
  // The mask is written as a number, so a wrong value for FA in the table or the constant would
  // show here; a round trip would not notice it.
  EXPECT_EQ(sd.dacl->aces[0], (Ace{AceType::kAllow, kAceObjectInherit | kAceContainerInherit,
                                   0x1F01FF, LocalSystemSid()}));
  EXPECT_EQ(sd.dacl->aces[1], (Ace{AceType::kDeny, kAceInheritOnly, 0x10000,
                                   ParseSid("S-1-5-21-1-2-3-1000").value()}));
  // Without a "D:" component the DACL is unset, which differs from an empty one.
  EXPECT_FALSE(ParseSddl("O:SY").value().dacl);
}

TEST(SddlTest, WritesTheCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The rows cover numbers replaced by names, reordered components, flags and rights, FR and FX
  // merging into a mask with no name, KX turning into KR, and a zero mask that stays numeric.
  const Case cases[] = {
      {"D:P(A;;0x1f01ff;;;S-1-5-18)", "D:P(A;;FA;;;SY)"},
      {"D:P(A;;0X80000000;;;S-1-5-32-544)", "D:P(A;;GR;;;BA)"},
      {"G:SYO:BAD:AIP(A;CIOI;FA;;;SY)", "O:BAG:SYD:PAI(A;OICI;FA;;;SY)"},
      {"D:(A;;RCGR;;;WD)", "D:(A;;GRRC;;;WD)"},
      {"D:(A;;FRFX;;;WD)", "D:(A;;0x1200a9;;;WD)"},
      {"D:(A;;KX;;;WD)", "D:(A;;KR;;;WD)"},
      {"D:(A;;0x0;;;WD)", "D:(A;;0x0;;;WD)"},
  };
  for (const Case& c : cases) {
    Result<SecurityDescriptor> sd = ParseSddl(c.in);
    ASSERT_TRUE(sd) << c.in << ": " << sd.error().Text();
    EXPECT_EQ(FormatSddl(*sd), c.out) << c.in;
  }
}

TEST(SddlTest, RefusesMalformedOrUnsupportedText) {
  // Many rows are one change away from valid text, so each reaches a different check: 0x100000000
  // is one above the largest 32-bit mask, and the last row only adds a trailing space.
  const char* cases[] = {
      "",
      "SY",
      "X:SY",
      "O:",
      "O:G:SY",
      "O:SYO:SY",
      "O:XX",
      "O:S-1-5-18-",
      "D:(A;;FA;;SY)",
      "D:(A;;FA;;;;SY)",
      "D:(X;;FA;;;SY)",
      "D:(OA;;FA;;;SY)",
      "D:(A;;;;;SY)",
      "D:(A;;ZZ;;;SY)",
      "D:(A;;FAF;;;SY)",
      "D:(A;;0x;;;SY)",
      "D:(A;;0x100000000;;;SY)",
      "D:(A;;FA;;;ZZ)",
      "D:(A;;FA;;;)",
      "D:(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)",
      "D:(A;;FA;;;SY",
      "D:P(A;;FA;;;SY)x",
      "D:PP(A;;FA;;;SY)",
      "D:Q(A;;FA;;;SY)",
      "D:(A;OIOI;FA;;;SY)",
      "D:(A;SA;FA;;;SY)",
      "D:(A;O;FA;;;SY)",
      "D:NO_ACCESS_CONTROL(A;;FA;;;SY)",
      "S:(AU;SA;FA;;;WD)",
      "D:(A;;FA;;;SY) ",
  };
  for (const char* text : cases) {
    Result<SecurityDescriptor> sd = ParseSddl(text);
    // If a text is accepted by mistake, the message shows what it was understood as.
    ASSERT_FALSE(sd) << "accepted \"" << text << "\" as " << FormatSddl(*sd);
    // The code must be the same for all rows, including bad SIDs, for which ParseSddlSid alone
    // reports a different one.
    EXPECT_TRUE(sd.error().HasWinCode(win::kErrorInvalidParameter)) << text;
  }
}

}  // namespace
}  // namespace vantora::platform
