/*
 * Checks the trust predicate on descriptors written as SDDL text: first a table of whole
 * descriptors, then a sweep that grants an ordinary account one access bit at a time. Both go
 * through one helper that parses the text and asks for the verdict.
 */
#include "client/runtime/platform/filesec/trust.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "client/runtime/platform/filesec/sddl.h"

namespace vantora::platform {
namespace {

bool Trusted(const std::string& sddl) {
  Result<SecurityDescriptor> sd = ParseSddl(sddl);
  // Reported separately because the false returned below would otherwise look like a correct
  // "untrusted" verdict.
  EXPECT_TRUE(sd) << sddl;
  return sd && IsTrustedSecurity(*sd);
}

TEST(TrustTest, Table) {
  const std::string user = "S-1-5-21-1-2-3-1000";
  struct Case {
    std::string sddl;
    bool trusted;
  };
  const Case cases[] = {
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"O:SYD:P(A;;FA;;;SY)(A;;GR;;;" + user + ")", true},
      {"O:SYD:P(A;;FA;;;SY)(A;;FR;;;WD)(A;;FX;;;AU)", true},
      {"O:SYD:P(A;;FA;;;SY)(D;;FA;;;WD)", true},
      {"O:SYD:", true},
      {"O:" + user + "D:P(A;;FA;;;SY)", false},
      {"O:WDD:P(A;;FA;;;SY)", false},
      {"D:P(A;;FA;;;SY)", false},
      {"O:SY", false},
      {"O:SYD:NO_ACCESS_CONTROL", false},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;" + user + ")", false},
      {"O:SYD:P(A;;FA;;;SY)(A;OICIIO;FW;;;WD)", false},
      {"O:SYD:P(A;;FA;;;SY)(A;;GA;;;AU)", false},
      {"O:SYD:P(A;;FA;;;SY)(A;;GW;;;BU)", false},
      {"O:SYD:P(A;;FA;;;SY)(A;;FW;;;CO)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Trusted(c.sddl), c.trusted) << c.sddl;
}

TEST(TrustTest, EveryWriteRightAloneMakesItUntrusted) {
  for (int bit = 0; bit < 32; ++bit) {
    // Bit 1 gives 0x2, for example. The expected verdict is computed from kWriteRightsMask, so the
    // sweep follows the mask when it changes.
    const uint32_t mask = uint32_t{1} << bit;
    char sddl[96];
    std::snprintf(sddl, sizeof sddl, "O:SYD:P(A;;FA;;;SY)(A;;0x%x;;;S-1-5-21-1-2-3-1000)", mask);
    EXPECT_EQ(Trusted(sddl), (mask & kWriteRightsMask) == 0) << sddl;
  }
}

}  // namespace
}  // namespace vantora::platform
