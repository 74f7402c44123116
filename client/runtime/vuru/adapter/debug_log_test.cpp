#include "client/runtime/vuru/adapter/debug_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::vuru {
namespace {

namespace fsys = std::filesystem;

class DebugLogTest : public ::testing::Test {
 protected:
  ~DebugLogTest() override { SetVuruDebugLogFolder({}); }
  fs::TestTempDir dir_;
  const fsys::path data_ = dir_ / "Vantora";
};

TEST_F(DebugLogTest, LinesAreAppendedWithTheirLocalTimeToAPrivateFileInTheDataFolder) {
  // The data folder is made when missing, and so is the file.
  SetVuruDebugLogFolder(data_);
  vuruLogDebug("cleanResources: completed successfully");
  vuruLogDebug("second");
  const fsys::path file = data_ / kVuruDebugLogName;
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] cleanResources: completed successfully\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] second\n)");
  EXPECT_TRUE(std::regex_match(fs::TestTempDir::Read(file), line)) << fs::TestTempDir::Read(file);
  EXPECT_EQ(fsys::status(file).permissions() & (fsys::perms::group_all | fsys::perms::others_all),
            fsys::perms::none);
  EXPECT_EQ(fsys::status(data_).permissions() & fsys::perms::others_write, fsys::perms::none);

  // No folder named: standard error only.
  SetVuruDebugLogFolder({});
  vuruLogDebug("third");
  EXPECT_EQ(fs::TestTempDir::Read(file).find("third"), std::string::npos);
}

TEST_F(DebugLogTest, APlantedLinkIsNeverFollowed) {
  SetVuruDebugLogFolder(data_);
  const fsys::path target = dir_ / "elsewhere";
  fs::TestTempDir::Write(target, "kept\n");
  fsys::create_symlink(target, data_ / kVuruDebugLogName);
  vuruLogDebug("line");
  EXPECT_EQ(fs::TestTempDir::Read(target), "kept\n");
  EXPECT_TRUE(fsys::is_symlink(data_ / kVuruDebugLogName));
}

TEST_F(DebugLogTest, TheLinesStayInTheFolderThatWasChecked) {
  SetVuruDebugLogFolder(data_);
  // The folder's name is swapped for a link to another folder after the check: the lines still
  // go to the folder that was checked, not through the link.
  const fsys::path moved = dir_ / "moved";
  const fsys::path other = dir_ / "other";
  fsys::create_directory(other);
  fsys::rename(data_, moved);
  fsys::create_directory_symlink(other, data_);
  vuruLogDebug("after the swap");
  EXPECT_FALSE(fsys::exists(other / kVuruDebugLogName));
  EXPECT_NE(fs::TestTempDir::Read(moved / kVuruDebugLogName).find("after the swap"),
            std::string::npos);
}

TEST_F(DebugLogTest, AFolderThatFailsTheCheckIsNeverWritten) {
  // Writable by every account: a folder another account could plant names in.
  fsys::create_directory(data_);
  fsys::permissions(data_, fsys::perms::all);
  SetVuruDebugLogFolder(data_);
  vuruLogDebug("line");  // standard error only
  EXPECT_FALSE(fsys::exists(data_ / kVuruDebugLogName));
}

}  // namespace
}  // namespace vantora::vuru
