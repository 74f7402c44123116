/*
 * Checks the token file's access rules first as pure descriptor text, then on real files in a
 * temporary folder. The file tests pass their own security step to writeTokenWithSecurity, so they
 * choose the process and pipe user SIDs instead of depending on the environment. Success and
 * failure cases both look at the folder afterwards, to show that no temporary file stays behind.
 */
#include "client/runtime/cmd/vantora-core/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::core {
namespace {

const std::string kUser = "S-1-5-21-11-22-33-1000";
const std::string kToken(64, 'a');

TEST(TokenDescriptorTest, GranteeFollowsTheWritingAccount) {
  EXPECT_EQ(platform::FormatSddl(hostTokenSecurityDescriptor("S-1-5-18", kUser).value()),
            "D:P(A;;FA;;;SY)(A;;FR;;;" + kUser + ")");
  // The empty pipe user does no harm here, because a process that is not the local system is its
  // own grantee.
  EXPECT_EQ(platform::FormatSddl(hostTokenSecurityDescriptor(kUser, "").value()),
            "D:P(A;;FA;;;SY)(A;;FA;;;" + kUser + ")");
  // In order: empty, one number short, a group SID outside S-1-5-21, a leading zero, a lower-case
  // prefix, and the system account itself. Each must fail as the pipe user of a system process.
  for (std::string bad : {std::string(), std::string("S-1-5-21-11-22-1000"),
                          std::string("S-1-5-32-544"), std::string("S-1-5-21-011-22-33-1000"),
                          std::string("s-1-5-21-11-22-33-1000"), std::string("S-1-5-18")}) {
    Result<platform::SecurityDescriptor> sd = hostTokenSecurityDescriptor("S-1-5-18", bad);
    ASSERT_FALSE(sd) << bad;
    EXPECT_EQ(sd.error().Text(), kHostTokenCallerInvalid) << bad;
  }
}

class TokenFileTest : public ::testing::Test {
 protected:
  // Declared first, so it is in place before dir_ is made and is torn down after it.
  platform::testing::ScopedMachineRoot root_;
  fs::TestTempDir dir_;
};

TEST_F(TokenFileTest, WritesTokenAndLineFeedWithTheAccessListSetFirst) {
  // The "data" folder does not exist yet, so the call has to create it.
  const std::filesystem::path path = dir_ / "data" / "host.token";
  bool saw_empty_file = false;
  Status s =
      writeTokenWithSecurity(Context::Background(), path, kToken, [&](platform::HandleRef file) {
        struct stat st {};
        // Looks at the size from inside the step, the only moment that shows whether the token was
        // written before the access list was set.
        saw_empty_file = ::fstat(file.fd(), &st) == 0 && st.st_size == 0;
        return secureHostTokenWithCaller(file, platform::LocalSystemSid().ToString(), kUser);
      });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(saw_empty_file);
  EXPECT_EQ(fs::TestTempDir::Read(path), kToken + "\n");
  platform::SecurityDescriptor sd = platform::ReadSecurity(path).value();
  EXPECT_EQ(sd.owner, platform::LocalSystemSid()) << "owner left as created (root)";
  // Owner and group are cleared so that the formatted text holds the access list alone and can be
  // compared as a whole.
  sd.owner.reset();
  sd.group.reset();
  EXPECT_EQ(platform::FormatSddl(sd), "D:P(A;;FA;;;SY)(A;;FR;;;" + kUser + ")");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u) << "others get nothing";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"host.token"}) << "no temporary file left";
}

// The refusal comes from the security step, after the temporary file was created, so an empty
// folder proves the clean-up and not just an early return.
TEST_F(TokenFileTest, RefusedGranteeLeavesNoFileAtAll) {
  const std::filesystem::path path = dir_ / "host.token";
  Status s = writeTokenWithSecurity(
      Context::Background(), path, kToken,
      [](platform::HandleRef file) { return secureHostTokenWithCaller(file, "S-1-5-18", ""); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), kHostTokenCallerInvalid);
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(TokenFileTest, ReplacesALeftoverTokenInOneStep) {
  const std::filesystem::path path = dir_ / "host.token";
  fs::TestTempDir::Write(path, "old\n");
  // A process SID other than the local system's takes the full-access branch, so the empty pipe
  // user is accepted.
  auto own = [](platform::HandleRef file) {
    return secureHostTokenWithCaller(file, platform::SidForUid(1000).ToString(), "");
  };
  ASSERT_TRUE(writeTokenWithSecurity(Context::Background(), path, kToken, own));
  EXPECT_EQ(fs::TestTempDir::Read(path), kToken + "\n");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"host.token"});
}

TEST_F(TokenFileTest, FailedWriteRemovesTheTemporaryFile) {
  const std::filesystem::path path = dir_ / "host.token";
  // Starts from the current operations and replaces only the write, so creating and closing the
  // file still work and the failure falls between them.
  fs::FileOps ops = fs::Ops();
  ops.write = [](int, std::span<const uint8_t>, const fs::Path&) -> Status {
    return Error::Win(win::kErrorDiskFull, "disk full");
  };
  fs::ScopedFileOpsOverride failing(ops);
  Status s = writeTokenWithSecurity(Context::Background(), path, kToken,
                                    [](platform::HandleRef) { return OkStatus(); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorDiskFull));
  EXPECT_TRUE(dir_.Names().empty());
}

}  // namespace
}  // namespace vantora::core
