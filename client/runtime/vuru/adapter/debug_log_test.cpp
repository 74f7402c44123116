#include "client/runtime/vuru/adapter/debug_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::vuru {
namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  ~DebugLogTest() override { SetVuruDebugLogFile({}); }
  fs::TestTempDir dir_;
};

TEST_F(DebugLogTest, LinesAreAppendedWithTheirLocalTime) {
  const std::filesystem::path file = dir_ / "vuru-debug.log";
  SetVuruDebugLogFile(file);
  vuruLogDebug("cleanResources: completed successfully");
  vuruLogDebug("second");
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] cleanResources: completed successfully\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] second\n)");
  EXPECT_TRUE(std::regex_match(fs::TestTempDir::Read(file), line)) << fs::TestTempDir::Read(file);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST_F(DebugLogTest, APlantedLinkIsNotFollowedAndAMissingFolderIsPassedOver) {
  const std::filesystem::path target = dir_ / "elsewhere";
  fs::TestTempDir::Write(target, "kept\n");
  std::filesystem::create_symlink(target, dir_ / "vuru-debug.log");
  SetVuruDebugLogFile(dir_ / "vuru-debug.log");
  vuruLogDebug("line");
  EXPECT_EQ(fs::TestTempDir::Read(target), "kept\n");

  SetVuruDebugLogFile(dir_ / "no" / "folder" / "vuru-debug.log");
  vuruLogDebug("line");  // standard error only
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

}  // namespace
}  // namespace vantora::vuru
