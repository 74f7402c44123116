/*
 * Checks the caller rule, the descriptor rule and the life of a published token in a real folder.
 * The rule tests and the Make test need no fixture; the fixture's tests require root. These build
 * a publication, call Publish, often disturb the file or folder from outside, and then look at
 * what VerifyPublication and Revoke make of it, reading the folder itself as well as the returned
 * status.
 */
#include "client/runtime/protected/token_publication.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

// 64 lower-case hexadecimal characters; the newline Publish adds brings the file to its fixed 65
// bytes. The different last digit makes a near miss easy to build.
const std::string kHostToken = std::string(63, 'e') + "1";

TEST(ProtectedTokenRules, CallerMustBeOneCanonicalAccount) {
  // A good SID has seven hyphens: without its last part it has six, with one more part eight, and
  // both are refused. "011" fails for its leading zero, the lower-case "s" for its spelling.
  for (auto [sid, ok] : {std::pair{"S-1-5-21-11-22-33-1001", true},
                         {"S-1-5-18", false},
                         {"S-1-5-32-544", false},
                         {"S-1-1-0", false},
                         {"s-1-5-21-11-22-33-1001", false},
                         {"S-1-5-21-011-22-33-1001", false},
                         {"S-1-5-21-11-22-33", false},
                         {"S-1-5-21-11-22-33-44-1001", false}}) {
    EXPECT_EQ(ValidProtectedTokenCaller(sid), ok) << sid;
  }
}

TEST(ProtectedTokenRules, DescriptorMustBeExactlyTheProtectedOne) {
  const std::string caller = "S-1-5-21-11-22-33-1001";
  // A text that does not parse also gives false, so a new bad case must be well-formed SDDL to
  // reach the descriptor rule at all.
  auto check = [&](const std::string& sddl) {
    Result<platform::SecurityDescriptor> sd = platform::ParseSddl(sddl);
    return sd && TrustedProtectedTokenDescriptor(*sd, caller);
  };
  EXPECT_TRUE(check(ProtectedTokenSddl(caller)));
  // Administrators may own the file too, and GA for FA or FR for GR passes, as both spellings
  // grant the same file access.
  EXPECT_TRUE(check("O:BAG:SYD:P(A;;GA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + caller + ")"));
  // The repeated case still has three allow entries, so counting them would not be enough: a
  // second SY stands where BA is required.
  for (std::string bad : {
           "O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;" + caller + ")",  // not protected
           "O:" + caller + "G:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;" + caller + ")",  // owner
           ProtectedTokenSddl(caller) + "(A;;GR;;;WD)",                                // 4 entries
           "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OI;GR;;;" + caller + ")",            // flags
           "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GA;;;" + caller + ")",  // caller mask
           "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;SY)(A;;GR;;;" + caller + ")",  // repeated
           "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(D;;GR;;;" + caller + ")",  // deny
       }) {
    EXPECT_FALSE(check(bad)) << bad;
  }
}

class ProtectedTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    data_ = dir_.path() / "Vantora";
    std::filesystem::create_directory(data_);
    // Other accounts must be able to pass through this folder, or the second-account test would
    // get EACCES here instead of from the token.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  }
  std::filesystem::path Token() const { return data_ / "host.token"; }
  std::unique_ptr<ProtectedTokenPublication> Make(const std::string& caller) {
    // Path trust is reduced to the data folder and its direct children, while handle trust is the
    // real descriptor check. The lambda holds its own copy of the path.
    auto p = ProtectedTokenPublication::Make(
        Token(), kHostToken,
        [data = data_](const std::filesystem::path& p) {
          return p == data || p.parent_path() == data;
        },
        ProtectedTokenPublication::DescriptorTrust(caller), ProtectedTokenSddl(caller));
    return p ? std::move(*p) : nullptr;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // The iterator also returns names that begin with a dot, so a leftover temporary file shows up
    // here.
    for (const auto& e : std::filesystem::directory_iterator(data_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  platform::testing::ScopedMachineRoot machine_;
  platform::testing::ScopedTempDir dir_;
  std::filesystem::path data_;
  Context ctx_ = Context::Background();
};

TEST_F(ProtectedTokenTest, PublishesVerifiesAndRevokesTheVeryFile) {
  const std::string caller = platform::SidForUid(4242).ToString();
  auto p = Make(caller);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Publish(ctx_));
  EXPECT_EQ(fs::TestTempDir::Read(Token()), kHostToken + "\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"host.token"});
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(Token());
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->dacl->aces.size(), 3u);
  EXPECT_TRUE(TrustedProtectedTokenDescriptor(*sd, caller)) << platform::FormatSddl(*sd);

  // A wrong expectation fails without spoiling later verifications.
  EXPECT_FALSE(p->VerifyPublication(ctx_, kHostToken + "\n"));
  // The length is right and only the last digit differs, so the comparison has to reach the end of
  // the token.
  EXPECT_FALSE(p->VerifyPublication(ctx_, std::string(63, 'e') + "2"));
  EXPECT_TRUE(p->VerifyPublication(ctx_, kHostToken));
  EXPECT_FALSE(p->Publish(ctx_));

  ASSERT_TRUE(p->Revoke(ctx_));
  EXPECT_FALSE(std::filesystem::exists(Token()));
  EXPECT_TRUE(p->Revoke(ctx_));
  EXPECT_FALSE(p->VerifyPublication(ctx_, kHostToken));
}

TEST_F(ProtectedTokenTest, AnExistingTokenFailsTheRenameAndRevokeRemovesTheTemporaryFile) {
  fs::TestTempDir::Write(Token(), "someone else's");
  auto p = Make(platform::SidForUid(4242).ToString());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Publish(ctx_).error().Text(), "protected_tun_token_unconfirmed");
  // The two names are the foreign `host.token` and the temporary file, which a failed Publish
  // leaves in place until Revoke removes it.
  EXPECT_EQ(Names().size(), 2u);
  ASSERT_TRUE(p->Revoke(ctx_));
  EXPECT_EQ(Names(), std::vector<std::string>{"host.token"});
  EXPECT_EQ(fs::TestTempDir::Read(Token()), "someone else's");
}

TEST_F(ProtectedTokenTest, ASecondLinkFailsVerificationForGood) {
  auto p = Make(platform::SidForUid(4242).ToString());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Publish(ctx_));
  std::filesystem::create_hard_link(Token(), dir_.path() / "kept");
  EXPECT_FALSE(p->VerifyPublication(ctx_, kHostToken));
  // This brings the link count back from two to one, so the file is in order again; the next check
  // must fail all the same.
  std::filesystem::remove(dir_.path() / "kept");
  EXPECT_FALSE(p->VerifyPublication(ctx_, kHostToken));
  // Revoke still removes the very file it wrote.
  EXPECT_TRUE(p->Revoke(ctx_));
  EXPECT_FALSE(std::filesystem::exists(Token()));
}

TEST_F(ProtectedTokenTest, ALinkOnTheWayToTheFolderFailsPinning) {
  std::filesystem::rename(data_, dir_.path() / "real");
  std::filesystem::create_directory_symlink(dir_.path() / "real", data_);
  auto p = Make(platform::SidForUid(4242).ToString());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Publish(ctx_));
  // An empty target folder shows that pinning failed before a file was created. Revoke then has
  // nothing to remove and still succeeds.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "real"));
  EXPECT_TRUE(p->Revoke(ctx_));
}

// Every file operation happens in the pinned data folder by handle: once the folder's name leads
// elsewhere, verification fails, and Revoke removes the very file from the folder it pinned while
// a token planted under the old name stays.
TEST_F(ProtectedTokenTest, AMovedDataFolderIsWorkedOnByItsHandle) {
  auto p = Make(platform::SidForUid(4242).ToString());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Publish(ctx_));
  // The rename keeps the folder itself, so the pinned handle now leads to `moved`, while the old
  // path names a new folder with another identity. Revoke must follow the handle, not the path.
  std::filesystem::rename(data_, dir_.path() / "moved");
  std::filesystem::create_directory(data_);
  fs::TestTempDir::Write(Token(), "planted");
  EXPECT_FALSE(p->VerifyPublication(ctx_, kHostToken));
  ASSERT_TRUE(p->Revoke(ctx_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "moved"));
  EXPECT_EQ(fs::TestTempDir::Read(Token()), "planted");
}

// Only the caller named in the descriptor may read the token: another local account cannot.
TEST_F(ProtectedTokenTest, ASecondAccountCannotReadTheToken) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  if (!other) GTEST_SKIP() << "no second account: " << other.error().Text();
  auto p = Make(platform::SidForUid(4242).ToString());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Publish(ctx_));
  const std::string token = Token().string();
  // Three results are kept apart: 0 for access denied, 1 for an open that worked, 2 for another
  // error. A missing file therefore cannot pass as a denial.
  const int status = platform::testing::RunAs(*other, [&] {
    const int fd = ::open(token.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return 1;
    }
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(p->Revoke(ctx_));
}

TEST(ProtectedTokenMake, RefusesBadPathsAndTokens) {
  auto yes = [](const std::filesystem::path&) { return true; };
  auto handle = [](platform::HandleRef) { return true; };
  const std::string sddl = ProtectedTokenSddl("S-1-5-21-11-22-33-1001");
  // The lengths 62 and 66 are even, so they would still decode, to 31 and 33 bytes, and must be
  // refused for length. The upper-case token has the right length and fails for its letter case.
  for (auto [path, token] : {std::pair{std::string("relative/host.token"), kHostToken},
                             {"/data/other.token", kHostToken},
                             {"/data/../data/host.token", kHostToken},
                             {"/data/host.token", std::string(64, 'E')},
                             {"/data/host.token", std::string(62, 'e')},
                             {"/data/host.token", std::string(66, 'e')},
                             {"/data/host.token", std::string(64, '0')}}) {
    EXPECT_FALSE(ProtectedTokenPublication::Make(path, token, yes, handle, sddl)) << path << token;
  }
  EXPECT_TRUE(ProtectedTokenPublication::Make("/data/host.token", kHostToken, yes, handle, sddl));
  EXPECT_FALSE(
      ProtectedTokenPublication::Make("/data/host.token", kHostToken, nullptr, handle, sddl));
}

}  // namespace
}  // namespace vantora::protecteddeploy
