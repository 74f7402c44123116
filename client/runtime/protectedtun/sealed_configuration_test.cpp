/*
 * Exercises sealing and re-checking against real files in a temporary folder. The first test
 * plants one unsuitable file after another and expects the trust refusal, then shows where parsing
 * takes over. The second seals a good file and changes one circumstance at a time, so its steps
 * depend on their order.
 */
#include "client/runtime/protectedtun/sealed_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/protectedtun/valid_configuration.h"

namespace vantora::protectedtun {
namespace {

const std::string kDocument = ::vantora::testing::kValidProtectedTunConfiguration;

class SealedConfigurationTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return dir_ / "configuration.json"; }
  // The path is captured by value because the sealed object keeps the predicate and calls it again
  // in later checks.
  TrustPredicate OnlyTheFile() const {
    return [file = File()](const std::filesystem::path& p) { return p == file; };
  }
  fs::TestTempDir dir_;
};

TEST_F(SealedConfigurationTest, UntrustedFilesAreRefusedBeforeParsing) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const std::filesystem::path elsewhere = dir_ / "elsewhere.json";
  const std::vector<Row> rows = {
      {"link",
       [&](auto& f) {
         fs::TestTempDir::Write(elsewhere, kDocument);
         std::filesystem::create_symlink(elsewhere, f);
       }},
      {"second hard link",
       [&](auto& f) {
         // The file itself is regular and valid; only its link count of two gives a reason to
         // refuse it.
         fs::TestTempDir::Write(f, kDocument);
         std::filesystem::create_hard_link(f, elsewhere);
       }},
      {"empty", [&](auto& f) { fs::TestTempDir::Write(f, ""); }},
      {"8193 bytes",
       [&](auto& f) {
         fs::TestTempDir::Write(f, kDocument + std::string(8193 - kDocument.size(), ' '));
       }},
      {"folder", [&](auto& f) { std::filesystem::create_directory(f); }},
      {"missing", [&](auto&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left, be it a link, a folder or nothing; removing a missing
    // path is no error.
    std::filesystem::remove_all(File());
    // This name must be free too, or creating the hard link would throw.
    std::filesystem::remove_all(elsewhere);
    row.plant(File());
    Result<SealedConfiguration> sealed = SealedConfiguration::Seal(File(), OnlyTheFile());
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().Text(), kConfigurationUntrusted);
  }
  // 8192 bytes of a valid document with trailing white space are read and parsed.
  std::filesystem::remove_all(File());
  std::filesystem::remove_all(elsewhere);
  fs::TestTempDir::Write(File(), kDocument + std::string(8192 - kDocument.size(), ' '));
  EXPECT_TRUE(SealedConfiguration::Seal(File(), OnlyTheFile()));
  // A predicate that refuses the path, or none at all, refuses the read.
  EXPECT_EQ(SealedConfiguration::Seal(File(), [](auto&) { return false; }).error().Text(),
            kConfigurationUntrusted);
  EXPECT_EQ(SealedConfiguration::Seal(File(), nullptr).error().Text(), kConfigurationUntrusted);
  // A two-byte file passes the file rules but lacks the keys, so the different error shows that
  // parsing runs after the trusted read.
  fs::TestTempDir::Write(File(), "{}");
  EXPECT_EQ(SealedConfiguration::Seal(File(), OnlyTheFile()).error().Text(), kConfigurationInvalid);
}

// Only the very file that was sealed passes: the same bytes rewritten in place do, a
// byte-identical copy moved over it does not, and neither does other content.
TEST_F(SealedConfigurationTest, UnchangedProvesTheSameFileWithTheSameBytes) {
  fs::TestTempDir::Write(File(), kDocument);
  Result<SealedConfiguration> sealed = SealedConfiguration::Seal(File(), OnlyTheFile());
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->value().engine, "sing-box");
  Context background = Context::Background();
  EXPECT_TRUE(sealed->Unchanged(background));

  fs::TestTempDir::Write(File(), kDocument);  // same file, same bytes
  EXPECT_TRUE(sealed->Unchanged(background));

  // The file still matches here, so the ended context is the sole cause of the refusal.
  ScopedContext ended = WithCancel(background);
  ended.cancel.Cancel();
  EXPECT_EQ(sealed->Unchanged(ended.ctx).error().Text(), kConfigurationUnconfirmed);

  std::string other = kDocument;
  // Seven characters replace seven, so the size stays the same and the byte comparison has to
  // notice the change.
  other.replace(other.find("8.8.4.4"), 7, "8.8.8.8");
  fs::TestTempDir::Write(File(), other);
  EXPECT_EQ(sealed->Unchanged(background).error().Text(), kConfigurationUnconfirmed);

  // The bytes match the sealed ones again after the rename, which leaves the file's identity as
  // the only difference.
  fs::TestTempDir::Write(dir_ / "copy", kDocument);
  std::filesystem::rename(dir_ / "copy", File());
  EXPECT_EQ(sealed->Unchanged(background).error().Text(), kConfigurationUnconfirmed);
}

}  // namespace
}  // namespace vantora::protectedtun
