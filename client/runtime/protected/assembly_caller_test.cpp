/*
 * Checks the parser on its own with literal texts, then sealing and re-proving against real files
 * in a temporary directory. The fixture seals with a trust rule that accepts just the one expected
 * path. The file tests then change one thing at a time, such as identity, bytes, place or context,
 * and expect the proof to fail.
 */
#include "client/runtime/protected/assembly_caller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::protecteddeploy {
namespace {

constexpr char kSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

TEST(AssemblyCaller, OneCanonicalAccountOfAtMost128Bytes) {
  const std::string sid = kSid;
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The SID is 45 characters long, so 84 spaces make 129 bytes and are refused, while 83 make
  // exactly 128 and pass. The refused SIDs are a service account, a built-in group and one with a
  // leading zero, which is not canonical.
  for (const Case& c : {Case{sid, true}, Case{sid + "\n", true}, Case{"  " + sid + "\r\n", true},
                        Case{std::string(129 - sid.size(), ' ') + sid, false},
                        Case{std::string(128 - sid.size(), ' ') + sid, true},
                        Case{"S-1-5-18", false}, Case{"S-1-5-32-544", false},
                        Case{"S-1-5-21-01004336348-1177238915-682003330-1001", false},
                        Case{sid + " x", false}, Case{"", false}}) {
    Result<std::string> parsed = ParseProtectedAssemblyCaller(c.bytes);
    EXPECT_EQ(bool(parsed), c.ok) << c.bytes.size() << " " << c.bytes;
    if (parsed) {
      EXPECT_EQ(*parsed, sid);
    }
  }
}

class SealedCallerTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return dir_.path() / "owner.sid"; }
  Result<std::shared_ptr<SealedProtectedAssemblyCaller>> Seal() {
    // The sealed object keeps this predicate and uses it on every proof, so the fixture it
    // captures must outlive the seal.
    return SealedProtectedAssemblyCaller::Seal(
        dir_.path(), [this](const std::filesystem::path& p) { return p == File(); });
  }
  fs::TestTempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(SealedCallerTest, ProvesTheSameFileBytesAndAccount) {
  fs::TestTempDir::Write(File(), std::string(kSid) + "\n");
  auto sealed = Seal();
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)->sid(), kSid);
  EXPECT_TRUE((*sealed)->Unchanged(ctx_));
  // A byte-identical copy in its place is another file.
  std::filesystem::copy_file(File(), dir_.path() / "copy");
  // The rename replaces the sealed file, so path, bytes and account all still match and just the
  // file's identity differs.
  std::filesystem::rename(dir_.path() / "copy", File());
  EXPECT_FALSE((*sealed)->Unchanged(ctx_));
}

TEST_F(SealedCallerTest, RewrittenOrMovedFilesFailTheProof) {
  fs::TestTempDir::Write(File(), kSid);
  auto sealed = Seal();
  ASSERT_TRUE(sealed);
  // The trailing space trims away and the account stays the same, yet the bytes differ from the
  // sealed ones.
  fs::TestTempDir::Write(File(), std::string(kSid) + " ");
  EXPECT_FALSE((*sealed)->Unchanged(ctx_));

  fs::TestTempDir::Write(File(), kSid);
  auto again = Seal();
  ASSERT_TRUE(again);
  std::filesystem::rename(File(), dir_.path() / "moved");
  EXPECT_FALSE((*again)->Unchanged(ctx_));
  ScopedContext ended = WithCancel(ctx_);
  ended.cancel.Cancel();
  // The file is back at its sealed path with its sealed bytes, so a missing file can no longer
  // explain the refusal; the ended context must.
  std::filesystem::rename(dir_.path() / "moved", File());
  EXPECT_FALSE((*again)->Unchanged(ended.ctx));
}

TEST_F(SealedCallerTest, AnUntrustedOrBadFileIsNotSealed) {
  // The path is trusted here, so it is the parser that must refuse this account.
  fs::TestTempDir::Write(File(), "S-1-5-18");
  EXPECT_FALSE(Seal());
  fs::TestTempDir::Write(File(), kSid);
  EXPECT_FALSE(SealedProtectedAssemblyCaller::Seal(dir_.path(), [](auto&) { return false; }));
  EXPECT_FALSE(SealedProtectedAssemblyCaller::Seal(dir_.path(), nullptr));
}

}  // namespace
}  // namespace vantora::protecteddeploy
