/*
 * Checks the mapping between SIDs and Linux identities at three levels: decoding of machine id
 * text, translation with fixed words, and the real identity of this machine and process. The fixed
 * words make the middle level independent of the host, while the last test needs root because it
 * looks at the process both as root and as another account.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/elevation.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

TEST(AccountMapTest, MachineWordsFromMachineId) {
  struct Case {
    const char* content;
    MachineWords words;
  };
  // The good rows cover an optional line feed, upper-case digits and a word with its top bit set.
  // The malformed rows expect all three words to be zero, even where the bad digit comes after the
  // first 24.
  const Case cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", {0x3d1219c7, 0xc4c5404a, 0xaa1f6d2a}},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", {0x3d1219c7, 0xc4c5404a, 0xaa1f6d2a}},
      {"FFFFFFFF000000010000000200000003\n", {0xFFFFFFFF, 1, 2}},
      {"", {0, 0, 0}},
      {"\n", {0, 0, 0}},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", {0, 0, 0}},     // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda44\n", {0, 0, 0}},   // 33 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfdg4\n", {0, 0, 0}},    // not hex
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n\n", {0, 0, 0}},  // trailing garbage
      {"uninitialized\n", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MachineWordsFromId(c.content), c.words) << '"' << c.content << '"';
  }
}

TEST(AccountMapTest, SidUidTable) {
  // The same words as in the decoding test, in decimal: 0x3d1219c7 is 1024596423.
  const MachineWords words{1024596423, 3301261386, 2854186282};
  struct Case {
    uid_t uid;
    const char* sid;
  };
  const Case cases[] = {
      {0, "S-1-5-18"},
      {1, "S-1-5-21-1024596423-3301261386-2854186282-1"},
      {1000, "S-1-5-21-1024596423-3301261386-2854186282-1000"},
      {65534, "S-1-5-21-1024596423-3301261386-2854186282-65534"},
  };
  // Each row is taken there and back, so the two directions cannot drift apart unnoticed.
  for (const Case& c : cases) {
    EXPECT_EQ(SidForUid(c.uid, words).ToString(), c.sid);
    Result<uid_t> uid = UidForSid(ParseSid(c.sid).value(), words);
    ASSERT_TRUE(uid) << c.sid;
    EXPECT_EQ(*uid, c.uid);
  }
  // Zero words, as a missing machine id gives, still form a complete user SID.
  EXPECT_EQ(SidForUid(1000, MachineWords{0, 0, 0}).ToString(), "S-1-5-21-0-0-0-1000");

  // SIDs with no Linux identity on this machine.
  const char* unmapped[] = {
      "S-1-5-21-1024596423-3301261386-2854186282-0",  // would alias LocalSystem
      "S-1-5-21-1-2-3-1000",                          // another machine
      "S-1-5-21-1024596423-3301261386-2854186282",    // a domain, not a user
      "S-1-5-32-544",
      "S-1-1-0",
      "S-1-5-19",
  };
  for (const char* text : unmapped) {
    Result<uid_t> uid = UidForSid(ParseSid(text).value(), words);
    ASSERT_FALSE(uid) << text;
    EXPECT_TRUE(uid.error().HasWinCode(win::kErrorNoneMapped)) << text;
  }
}

TEST(AccountMapTest, GroupsMapToAdministratorsOrUnixGroupSids) {
  EXPECT_EQ(SidForGid(0).ToString(), "S-1-5-32-544");
  EXPECT_EQ(SidForGid(100).ToString(), "S-1-22-2-100");
  EXPECT_EQ(GidForSid(AdministratorsSid()).value(), 0u);
  EXPECT_EQ(GidForSid(ParseSid("S-1-22-2-100").value()).value(), 100u);
  // LocalSystem is the user with uid 0; as a group it has no gid, although gid 0 exists.
  EXPECT_FALSE(GidForSid(LocalSystemSid()));
  EXPECT_FALSE(GidForSid(ParseSid("S-1-22-2-0").value()));
}

TEST(AccountMapTest, ThisMachineUsesEtcMachineId) {
  // The file is read here by other means than in ThisMachineWords. Where it is missing, the text
  // stays empty and both sides come to zeros, so the test holds on such a machine too.
  std::ifstream file("/etc/machine-id");
  std::stringstream content;
  content << file.rdbuf();
  const MachineWords words = MachineWordsFromId(content.str());
  EXPECT_EQ(ThisMachineWords(), words);
  EXPECT_EQ(SidForUid(4242), SidForUid(4242, words));
}

TEST(AccountMapTest, ProcessIdentityFollowsEffectiveUid) {
  VANTORA_REQUIRE_ROOT();
  EXPECT_EQ(ProcessUserSid(), LocalSystemSid());
  EXPECT_TRUE(IsLocalSystem());
  EXPECT_TRUE(IsElevated());

  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  // Worked out before the account changes, so the lambda compares with a value made outside it.
  const Sid expected = SidForUid(other->uid);
  int rc = testing::RunAs(*other, [&] {
    // Each check has its own number, so the value in a failure message tells which answer was
    // wrong: 2 stands for IsLocalSystem.
    if (ProcessUserSid() != expected) return 1;
    if (IsLocalSystem()) return 2;
    if (IsElevated()) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vantora::platform
