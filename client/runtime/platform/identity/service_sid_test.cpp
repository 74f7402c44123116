/*
 * Checks the service SID derivation against a known Windows value, its indifference to letter
 * case, and the errors for names it cannot use. The lookup test then goes through the fixed
 * account names and some near misses, expecting a different error code from the one for invalid
 * service names.
 */
#include "client/runtime/platform/identity/service_sid.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {
namespace {

// Shared by two tests, so the direct derivation and the lookup by account name must agree on it.
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

TEST(ServiceSidTest, MatchesTheWindowsDerivation) {
  EXPECT_EQ(ServiceSid("TrustedInstaller").value().ToString(), kTrustedInstaller);
  // The name is upper-cased first, so case does not matter, also beyond ASCII.
  EXPECT_EQ(ServiceSid("trustedinstaller").value(), ServiceSid("TRUSTEDINSTALLER").value());
  // The bytes C3 A4 and C3 84 are the small and capital forms of one letter; folding ASCII alone
  // would leave two different hashes.
  EXPECT_EQ(ServiceSid("Dienst\xC3\xA4").value(), ServiceSid("DIENST\xC3\x84").value());
  EXPECT_NE(ServiceSid("VantoraNetworkHost").value(), ServiceSid("Dhcp").value());
  // The leading 80 and the five hash words.
  EXPECT_EQ(ServiceSid("Dhcp").value().sub_authorities().size(), 6u);
}

TEST(ServiceSidTest, RefusesEmptyOrInvalidNames) {
  // The byte FF occurs nowhere in valid UTF-8, so this name fails in the conversion, before
  // hashing.
  for (std::string_view name : {std::string_view(""), std::string_view("bad\xFF")}) {
    Result<Sid> sid = ServiceSid(name);
    ASSERT_FALSE(sid);
    EXPECT_TRUE(sid.error().HasWinCode(win::kErrorInvalidParameter));
  }
}

TEST(ServiceSidTest, LookupAccountFixedTable) {
  struct Case {
    const char* name;
    const char* sid;
  };
  const Case cases[] = {
      {"NT SERVICE\\TrustedInstaller", kTrustedInstaller},
      {"nt service\\trustedinstaller", kTrustedInstaller},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18"},
      {"BUILTIN\\Administrators", "S-1-5-32-544"},
      {"BUILTIN\\Users", "S-1-5-32-545"},
      {"Everyone", "S-1-1-0"},
      {"NT AUTHORITY\\Authenticated Users", "S-1-5-11"},
      {"NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19"},
      {"NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20"},
  };
  for (const Case& c : cases) {
    Result<Sid> sid = LookupAccount(c.name);
    ASSERT_TRUE(sid) << c.name;
    EXPECT_EQ(sid->ToString(), c.sid) << c.name;
  }
  // A name must match in full: a service name without its prefix is not found, and the prefix with
  // another service does not fall through to the derivation.
  for (const char* name : {"", "TrustedInstaller", "NT SERVICE\\Nope", "SYSTEM "}) {
    Result<Sid> sid = LookupAccount(name);
    ASSERT_FALSE(sid) << name;
    EXPECT_TRUE(sid.error().HasWinCode(win::kErrorNoneMapped));
  }
}

}  // namespace
}  // namespace vantora::platform
