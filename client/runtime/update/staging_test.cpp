/*
 * Runs the staging operations on real files in a temporary directory, planting links, foreign
 * owners and altered access lists, then checks both the returned code and what is left on disk.
 * Folders made by the test process count as owned by a trusted account, so a test gets an
 * untrusted one by changing its owner. Tests that work with files inside the folder call
 * protectUpdateDirectory first, the order the operations expect.
 */
#include "client/runtime/update/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/update/test_support.h"
#include "testing/support/root.h"

namespace vantora::update {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using testing::Code;
using testing::Sha;

// The names in `dir` that begin with `prefix`.
std::vector<std::string> Named(const stdfs::path& dir, std::string_view prefix) {
  // The iteration order is unspecified, which is harmless because the callers look only at how
  // many names there are or at a single one.
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

class StagingTest : public ::testing::Test {
 protected:
  // Root is needed to give a folder to another account, and for folders made here to pass the
  // owner check.
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }

  stdfs::path Staging() const { return dir_ / std::string(kStagingFolderName); }

  // The one object moved aside from the staging folder's name; empty when none.
  std::string Quarantined() const {
    // The name is spelled out instead of built from the constants, so a change to either constant
    // shows up as a failure.
    std::vector<std::string> moved = Named(dir_.path(), "update-staging.untrusted-");
    // Two or more matches also give an empty string, so a non-empty result proves that exactly one
    // object was moved.
    if (moved.size() != 1) return "";
    return moved[0];
  }

  platform::machine_test::TempMachineRoot machine_;
  TestTempDir dir_;
};

// Whatever holds the name, unless it is a trusted folder, is moved aside (link, file, a folder
// of another account) and a real protected folder takes its place.
TEST_F(StagingTest, AnythingUntrustedUnderTheNameIsMovedAside) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const stdfs::path elsewhere = dir_ / "elsewhere";
  // The plant functions run later, one per loop pass, and each needs the staging name to be free
  // at that moment.
  const std::vector<Case> cases = {
      {"link to a folder",
       [&] {
         stdfs::create_directory(elsewhere);
         stdfs::create_directory_symlink(elsewhere, Staging());
       }},
      {"dangling link", [&] { stdfs::create_symlink(dir_ / "nowhere", Staging()); }},
      {"plain file", [&] { TestTempDir::Write(Staging(), "x"); }},
      {"folder of another account",
       [&] {
         stdfs::create_directory(Staging());
         // A failed ASSERT leaves only this lambda. The loop goes on, and the folder, still
         // trusted, then fails the check that something was moved.
         ASSERT_EQ(::chown(Staging().c_str(), 4242, 4242), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
    const std::string moved = Quarantined();
    ASSERT_FALSE(moved.empty());
    // The 16 characters are the hex form of the eight random bytes in the suffix.
    EXPECT_EQ(moved.size(), std::string("update-staging.untrusted-").size() + 16);
    // symlink_status does not follow links, so a link to a folder cannot pass for a real one here.
    const stdfs::file_status st = stdfs::symlink_status(Staging());
    EXPECT_TRUE(stdfs::is_directory(st));
    EXPECT_FALSE(stdfs::is_symlink(st));
    EXPECT_EQ(Code(verifyTrustedDirectory(Staging())), "ok");
    // The link's target was not touched.
    if (stdfs::exists(elsewhere)) {
      // Only the first case creates this folder. Had the staging folder been set up through the
      // link, something could have appeared inside it.
      EXPECT_TRUE(stdfs::is_empty(elsewhere));
    }
    // Clearing all three names frees the staging name for the next case and keeps Quarantined at
    // one match. For a moved link, remove_all deletes the link and not what it points to.
    stdfs::remove_all(dir_ / moved);
    stdfs::remove_all(Staging());
    stdfs::remove_all(elsewhere);
  }
}

TEST_F(StagingTest, ATrustedFolderStaysAndItsListIsReplaced) {
  // Created with the default list, this folder has a trusted owner but not the protected list, so
  // it must be repaired and not moved.
  stdfs::create_directory(Staging());
  TestTempDir::Write(Staging() / "keep", "k");
  ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
  EXPECT_TRUE(Quarantined().empty());
  // The file surviving shows that this is still the same folder and not a fresh one under the same
  // name.
  EXPECT_TRUE(stdfs::exists(Staging() / "keep"));
  EXPECT_EQ(Code(verifyTrustedDirectory(Staging())), "ok");
}

TEST_F(StagingTest, AnyOtherPrincipalOrAnOpenListIsUntrusted) {
  // Between them these lists reach the principal, protection, empty and null conditions of
  // handleIsTrustedDirectory, while the owner stays trusted throughout.
  const std::vector<std::string> lists = {
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)",  // another principal
      "D:P(A;OICI;FA;;;SY)(D;OICI;FA;;;BU)",                  // a deny entry
      "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",                   // inheritance turned back on
      "D:P",                                                  // an empty list
      "D:NO_ACCESS_CONTROL",                                  // a null list
  };
  for (const std::string& sddl : lists) {
    SCOPED_TRACE(sddl);
    // The first pass creates the folder; later passes start from the one repaired at the end of
    // the previous pass.
    ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
    ASSERT_TRUE(platform::SetDacl(Staging(), sddl));
    EXPECT_EQ(Code(verifyTrustedDirectory(Staging())), "update_staging_untrusted");
    // Still LocalSystem's folder: repaired in place, not moved.
    ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
    // The quarantine step asks only about type and owner, so a bad list alone must not cause a
    // move.
    EXPECT_TRUE(Quarantined().empty());
    EXPECT_EQ(Code(verifyTrustedDirectory(Staging())), "ok");
  }
}

TEST_F(StagingTest, BoundedReads) {
  ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
  TestTempDir::Write(Staging() / "four", "abcd");
  // The limit is inclusive: four bytes pass with a limit of 4 and fail with 3.
  auto exact = readBoundedFile(Staging() / "four", 4);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "abcd");
  auto over = readBoundedFile(Staging() / "four", 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code(), "file_size_invalid");
  auto missing = readBoundedFile(Staging() / "absent", 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasWinCode(win::kErrorFileNotFound)) << missing.error().Text();
}

TEST_F(StagingTest, HashingTheOpenArtifact) {
  ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
  const stdfs::path setup = Staging() / "setup.exe";
  TestTempDir::Write(setup, "installer");
  auto file = openImmutableArtifact(setup);
  ASSERT_TRUE(file) << file.error().Text();
  const std::string good = Sha("installer");
  EXPECT_EQ(Code(hashOpenFile(*file, 9, good)), "ok");
  // Twice on the same handle: it is left at its start.
  EXPECT_EQ(Code(hashOpenFile(*file, 9, good)), "ok");
  // The hash is right for the first eight bytes, so only the length can fail: the limit is 9, the
  // total reaches 9, and 9 is not 8.
  EXPECT_EQ(Code(hashOpenFile(*file, 8, Sha("installe"))), "artifact_size_mismatch");
  // The size is right this time, so the whole file is read and the digest decides.
  EXPECT_EQ(Code(hashOpenFile(*file, 9, Sha("other"))), "artifact_hash_mismatch");
  // Same digest, other letter case: it is refused by the pattern before any byte is read.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Code(hashOpenFile(*file, 9, upper)), "artifact_metadata_invalid");
  // A size of zero is refused even with a well-formed hash, so an empty file can never verify.
  EXPECT_EQ(Code(hashOpenFile(*file, 0, good)), "artifact_metadata_invalid");
  EXPECT_EQ(Code(ensureFileSize(*file, 9)), "ok");
  EXPECT_EQ(Code(ensureFileSize(*file, 10)), "artifact_size_mismatch");

  // A folder or a link under the name is not an artifact.
  stdfs::create_directory(Staging() / "folder.exe");
  EXPECT_EQ(openImmutableArtifact(Staging() / "folder.exe").error().Code(),
            "artifact_file_type_invalid");
  stdfs::create_symlink(setup, Staging() / "link.exe");
  EXPECT_EQ(openImmutableArtifact(Staging() / "link.exe").error().Code(),
            "artifact_file_type_invalid");
  EXPECT_EQ(Code(ensureNotReparse(Staging() / "link.exe", false)), "reparse_path_rejected");
  // The setup file is no link; it is rejected because a folder was asked for.
  EXPECT_EQ(Code(ensureNotReparse(setup, true)), "reparse_path_rejected");
  EXPECT_EQ(Code(ensureNotReparse(Staging(), true)), "ok");
}

TEST_F(StagingTest, CopyingTheWorker) {
  ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
  const stdfs::path source = dir_ / "vantora-core";
  TestTempDir::Write(source, "program");
  // An empty source is refused before the destination is looked at.
  EXPECT_EQ(Code(copyExecutable("", Staging() / "w")), "worker_source_unavailable");
  stdfs::create_directory(Staging() / "dir.exe");
  EXPECT_EQ(Code(copyExecutable(source, Staging() / "dir.exe")), "worker_target_type_invalid");
  // The link dangles, so a copy that followed it would create the planted file. Its absence
  // afterwards shows that nothing was written through the link.
  stdfs::create_symlink(dir_ / "planted", Staging() / "link.exe");
  EXPECT_EQ(Code(copyExecutable(source, Staging() / "link.exe")), "worker_target_type_invalid");
  EXPECT_FALSE(stdfs::exists(dir_ / "planted"));
  ASSERT_EQ(Code(copyExecutable(source, Staging() / "vn-update.exe")), "ok");
  EXPECT_EQ(TestTempDir::Read(Staging() / "vn-update.exe"), "program");
  auto sd = platform::ReadSecurity(Staging() / "vn-update.exe");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->dacl);
  // Entries merely inherited from the folder would leave the list unprotected, so this shows that
  // the copy was given its own list.
  EXPECT_TRUE(sd->dacl->is_protected);
}

TEST_F(StagingTest, AtomicWritesLeaveNoTemporaryFile) {
  ASSERT_EQ(Code(protectUpdateDirectory(Staging())), "ok");
  const stdfs::path state = Staging() / "update-state.json";
  ASSERT_EQ(Code(writeAtomic(state, "first")), "ok");
  // The second write goes over an existing file, which the rename has to replace.
  ASSERT_EQ(Code(writeAtomic(state, "second")), "ok");
  EXPECT_EQ(TestTempDir::Read(state), "second");
  // A folder in the way: the rename fails, the temporary file goes, the folder stays.
  stdfs::create_directory(Staging() / "blocked");
  TestTempDir::Write(Staging() / "blocked" / "inside", "x");
  // A file cannot be renamed over a folder, so this takes the path that removes the temporary
  // file.
  EXPECT_FALSE(writeAtomic(Staging() / "blocked", "data"));
  EXPECT_TRUE(Named(Staging(), ".update-").empty());
  EXPECT_EQ(TestTempDir::Read(Staging() / "blocked" / "inside"), "x");
  EXPECT_EQ(TestTempDir::Read(state), "second");
}

}  // namespace
}  // namespace vantora::update
