#include "client/runtime/platform/filesec/safe_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/test_support.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;

class SafeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir() / "real/sub");
    std::ofstream(dir() / "real/sub/file") << "data";
    stdfs::create_directory_symlink(dir() / "real", dir() / "linkdir");
    stdfs::create_symlink(dir() / "real/sub/file", dir() / "real/sub/linkfile");
    stdfs::create_symlink(dir() / "nowhere", dir() / "real/sub/dangling");
  }
  const stdfs::path& dir() const { return temp_.path(); }

  testing::ScopedTempDir temp_;
};

TEST_F(SafeOpenTest, OpensPlainPaths) {
  Result<FileHandle> file = OpenNoFollow(dir() / "real/sub/file", O_RDONLY);
  ASSERT_TRUE(file) << file.error().Text();
  char buf[8] = {};
  EXPECT_EQ(read(file->fd(), buf, sizeof buf), 4);
  EXPECT_TRUE(OpenNoFollow(dir() / "real//./sub/", O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(OpenNoFollow("/", O_PATH));
}

TEST_F(SafeOpenTest, RefusesLinksAnywhere) {
  struct Case {
    stdfs::path path;
    int flags;
  };
  const Case cases[] = {
      {dir() / "real/sub/linkfile", O_RDONLY},
      {dir() / "real/sub/linkfile", O_PATH},
      {dir() / "real/sub/dangling", O_RDONLY},
      {dir() / "linkdir/sub/file", O_RDONLY},
      {dir() / "linkdir/sub/file", O_PATH},
      {dir() / "linkdir", O_RDONLY | O_DIRECTORY},
      {dir() / "linkdir/sub/new", O_WRONLY | O_CREAT},
  };
  for (const Case& c : cases) {
    Result<FileHandle> file = OpenNoFollow(c.path, c.flags, 0600);
    ASSERT_FALSE(file) << c.path;
    EXPECT_TRUE(IsReparseRefused(file.error())) << c.path << ": " << file.error().Text();
  }
  // Exclusive creation over a link fails as "exists" and never creates the link's target.
  Result<FileHandle> created =
      OpenNoFollow(dir() / "real/sub/dangling", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().HasWinCode(win::kErrorFileExists));
  EXPECT_FALSE(stdfs::exists(dir() / "nowhere"));
}

TEST_F(SafeOpenTest, ErrorCodes) {
  EXPECT_TRUE(
      OpenNoFollow(dir() / "real/missing", O_RDONLY).error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(
      OpenNoFollow(dir() / "missing/file", O_RDONLY).error().HasWinCode(win::kErrorPathNotFound));
  EXPECT_TRUE(OpenNoFollow(dir() / "real/../real/sub/file", O_RDONLY)
                  .error()
                  .HasWinCode(win::kErrorInvalidParameter));
}

TEST_F(SafeOpenTest, IdentityAndInfo) {
  Result<FileHandle> a = OpenNoFollow(dir() / "real/sub/file", O_RDONLY);
  Result<FileHandle> b = OpenNoFollow(dir() / "real/sub/file", O_PATH);
  ASSERT_TRUE(a && b);
  FileInfo info_a = Info(a->fd()).value();
  EXPECT_EQ(info_a.id, Info(b->fd()).value().id);
  EXPECT_EQ(info_a.attributes, kFileAttributeNormal);
  EXPECT_EQ(info_a.size, 4u);
  EXPECT_EQ(info_a.links, 1u);
  EXPECT_TRUE(SameFile(a->fd(), dir() / "real/sub/file").value());
  EXPECT_FALSE(SameFile(a->fd(), dir() / "real/missing").value());

  // A new file put in place under the same name is a different file.
  std::ofstream(dir() / "real/sub/replacement") << "other";
  stdfs::rename(dir() / "real/sub/replacement", dir() / "real/sub/file");
  EXPECT_FALSE(SameFile(a->fd(), dir() / "real/sub/file").value());

  const std::string key = info_a.id.Key();
  EXPECT_EQ(key.rfind(std::to_string(info_a.id.dev) + "-" + std::to_string(info_a.id.ino) + "-", 0),
            0u)
      << key;

  EXPECT_EQ(LinkInfo(dir() / "real/sub/linkfile").value().attributes, kFileAttributeReparsePoint);
  EXPECT_EQ(LinkInfo(dir() / "linkdir").value().attributes, kFileAttributeReparsePoint);
  EXPECT_EQ(LinkInfo(dir() / "real").value().attributes, kFileAttributeDirectory);
  EXPECT_TRUE(IsReparseRefused(LinkInfo(dir() / "linkdir/sub").error()));
}

}  // namespace
}  // namespace vantora::platform
