#include "client/runtime/vuru/adapter/debug_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/logging/log_cap.h"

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

// Debug lines of 100 bytes each, numbered, to just past `size` bytes in all.
std::string EarlierLines(size_t size) {
  std::string out;
  for (int i = 0; out.size() <= size; ++i) {
    std::string line =
        "[2026-03-01 14:05:09.042] earlier line " + std::to_string(1000000 + i) + " ";
    line.append(99 - line.size(), 'x');
    out += line + '\n';
  }
  return out;
}

// The file as the host log's cap leaves it: its marker line, then a tail from a line start of
// what it held, no larger than the part the cap keeps; and still private to its account.
void ExpectCappedAsTheHostLog(const fsys::path& file, const std::string& earlier) {
  const std::string capped = fs::TestTempDir::Read(file);
  static const std::regex kMarker(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )"
                                  R"(\[\.\.\. truncated (\d+) earlier log bytes \.\.\.\]\n)");
  std::smatch marker;
  ASSERT_TRUE(std::regex_search(capped, marker, kMarker)) << capped.substr(0, 200);
  EXPECT_LE(capped.size(), static_cast<size_t>(logging::kLogCapMaxBytes));
  const std::string kept = capped.substr(marker[0].length());
  EXPECT_TRUE(kept.starts_with("[2026-03-01 14:05:09.042] earlier line ")) << kept.substr(0, 200);
  EXPECT_LE(kept.size(), static_cast<size_t>(logging::kLogCapKeepBytes));
  // What was kept of the earlier lines is their end, whole lines only.
  const size_t last = kept.rfind("] earlier line ");
  ASSERT_NE(last, std::string::npos);
  const std::string kept_earlier = kept.substr(0, kept.find('\n', last) + 1);
  EXPECT_TRUE(earlier.ends_with(kept_earlier));
  EXPECT_EQ(fsys::status(file).permissions() & (fsys::perms::group_all | fsys::perms::others_all),
            fsys::perms::none);
  EXPECT_FALSE(fsys::exists(file.string() + std::string(logging::kLogCutSuffix)));
}

// The file is bounded as the host log is, whether earlier runs left it past the bound (cut when
// the folder is named) or this run's lines take it there (cut with the line that crosses it).
TEST_F(DebugLogTest, TheFileIsBoundedAsTheHostLogIs) {
  const std::string earlier = EarlierLines(logging::kLogCapMaxBytes);
  const fsys::path file = data_ / kVuruDebugLogName;
  struct Case {
    const char* name;
    bool grown_while_named;
  };
  for (const Case c : {Case{"left by earlier runs", false}, Case{"grown by this run", true}}) {
    SCOPED_TRACE(c.name);
    SetVuruDebugLogFolder({});
    fsys::remove_all(data_);
    SetVuruDebugLogFolder(data_);
    vuruLogDebug("first");  // made by the log itself: the service's account only
    if (!c.grown_while_named) SetVuruDebugLogFolder({});
    {
      std::ofstream grow(file, std::ios::app | std::ios::binary);
      grow << earlier;
    }
    if (c.grown_while_named) {
      vuruLogDebug("the line past the bound");
    } else {
      SetVuruDebugLogFolder(data_);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectCappedAsTheHostLog(file, earlier));
    if (c.grown_while_named) {
      EXPECT_TRUE(fs::TestTempDir::Read(file).ends_with("] the line past the bound\n"));
    }
    // Lines go on being appended after the cut.
    vuruLogDebug("after the cut");
    EXPECT_TRUE(fs::TestTempDir::Read(file).ends_with("] after the cut\n"));
  }
}

}  // namespace
}  // namespace vantora::vuru
