// The support report's fallback save on a private machine: the report copied into the Downloads
// folder of the user's profile (made when missing) and never through a link another account left
// there, a report already in a Downloads folder left where it is, and the folder opened with the
// file selected through the machine's explorer, whose launch the account's launch log keeps.
#include "ui/support_screen/report_fallback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::ui::support_screen {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;

constexpr char kReportBytes[] = "PK\x05\x06 the host's bundle";

class ReportFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir_ / "profile");
    stdfs::create_directories(dir_ / "reports");
    TestTempDir::Write(report_, kReportBytes);
  }

  QString Report() const { return QString::fromStdString(report_.string()); }
  stdfs::path Downloads() const { return dir_ / "profile" / "Downloads"; }

  TestTempDir dir_;
  stdfs::path report_ = dir_ / "reports" / "Vantora-report-20261217.zip";
  vantora::testing::ScopedEnv profile_{"USERPROFILE", (dir_ / "profile").string()};
};

TEST_F(ReportFallbackTest, AReportIsCopiedIntoTheProfilesDownloadsMadeWhenMissing) {
  const QString saved = SaveReportToDownloads(Report());
  const stdfs::path copy = Downloads() / report_.filename();
  EXPECT_EQ(saved.toStdString(), copy.string());
  EXPECT_EQ(TestTempDir::Read(copy), kReportBytes);
  EXPECT_EQ(TestTempDir::Read(report_), kReportBytes) << "the host's report is kept";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the report is the user's alone";
  // A second save replaces the first copy.
  TestTempDir::Write(report_, "newer");
  EXPECT_EQ(SaveReportToDownloads(Report()).toStdString(), copy.string());
  EXPECT_EQ(TestTempDir::Read(copy), "newer");
}

TEST_F(ReportFallbackTest, AReportInADownloadsFolderStaysWhereItIs) {
  for (const char* path : {"C:\\Users\\u\\Downloads\\Vantora-report.zip",
                           "/home/u/downloads/Vantora-report.zip", "/home/u/Downloads/r.zip"}) {
    EXPECT_EQ(SaveReportToDownloads(QString::fromUtf8(path)), QString::fromUtf8(path));
  }
  EXPECT_FALSE(stdfs::exists(Downloads())) << "nothing is made for a report left in place";
}

TEST_F(ReportFallbackTest, AMissingReportKeepsItsPath) {
  stdfs::remove(report_);
  EXPECT_EQ(SaveReportToDownloads(Report()), Report());
  EXPECT_TRUE(stdfs::is_empty(Downloads()));
}

// Another account's ways to take the copy: the Downloads folder made in advance as a link to a
// folder it reads, or as a folder of its own, or a link in place of the report's name. The first
// two keep the report where it is and write nothing; the link of the report's name is replaced,
// and what it pointed at is untouched.
TEST_F(ReportFallbackTest, NoCopyGoesThroughAFolderOrLinkAnotherAccountPlanted) {
  const stdfs::path elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, Downloads());
  EXPECT_EQ(SaveReportToDownloads(Report()), Report());
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  stdfs::remove(Downloads());

  if (::geteuid() == 0) {
    stdfs::create_directories(Downloads());
    ASSERT_EQ(::chown(Downloads().c_str(), 65534, 65534), 0);
    EXPECT_EQ(SaveReportToDownloads(Report()), Report());
    EXPECT_TRUE(stdfs::is_empty(Downloads()));
    stdfs::remove(Downloads());
  }

  stdfs::create_directories(Downloads());
  const stdfs::path target = elsewhere / "taken.zip";
  TestTempDir::Write(target, "untouched");
  stdfs::create_symlink(target, Downloads() / report_.filename());
  const QString saved = SaveReportToDownloads(Report());
  EXPECT_EQ(saved.toStdString(), (Downloads() / report_.filename()).string());
  EXPECT_FALSE(stdfs::is_symlink(Downloads() / report_.filename()));
  EXPECT_EQ(TestTempDir::Read(Downloads() / report_.filename()), kReportBytes);
  EXPECT_EQ(TestTempDir::Read(target), "untouched");
}

TEST(OpenFolderWithFileTest, ExplorerIsStartedWithTheFileSelected) {
  platform::testing::ScopedMachineRoot machine;
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  const QString path = QStringLiteral("/home/u/Downloads/Vantora report.zip");
  EXPECT_TRUE(OpenFolderWithFile(path));
  Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecords();
  ASSERT_TRUE(launches) << launches.error().Text();
  ASSERT_EQ(launches->size(), 1u);
  EXPECT_EQ(launches->at(0).tool, "explorer");
  EXPECT_EQ(launches->at(0).args, (std::vector<std::string>{"/select,", path.toStdString()}));
}

}  // namespace
}  // namespace vantora::ui::support_screen
