/*
 * Checks opening, describing and removing files while symbolic links are refused instead of
 * followed, against real files in a temporary folder. The fixture builds a small tree with links
 * in it, and a test then opens paths from the root or works inside a folder handle it opened
 * first. Failures are compared by Windows error code, and refused links through IsReparseRefused.
 * After most refusals and removals the disk is looked at as well, since a correct error code alone
 * would not show that nothing was touched.
 */
#include "client/runtime/platform/filesec/safe_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_view_literals;

// GoogleTest builds a new fixture object for each test, so SetUp runs again each time and a test
// may rename, replace or delete parts of the tree without affecting the next one.
class SafeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the temporary folder's subfolders in one call; the file and the links below need
    // real/sub to exist first.
    stdfs::create_directories(dir() / "real/sub");
    std::ofstream(dir() / "real/sub/file") << "data";
    // A link in the middle of a path: linkdir/sub/file names the same file as real/sub/file, but
    // only by way of a link.
    stdfs::create_directory_symlink(dir() / "real", dir() / "linkdir");
    stdfs::create_symlink(dir() / "real/sub/file", dir() / "real/sub/linkfile");
    // The target is never created by SetUp, so a test can tell from its absence that nothing was
    // created through the link.
    stdfs::create_symlink(dir() / "nowhere", dir() / "real/sub/dangling");
  }
  const stdfs::path& dir() const { return temp_.path(); }

  testing::ScopedTempDir temp_;
};

TEST_F(SafeOpenTest, OpensPlainPaths) {
  Result<FileHandle> file = OpenNoFollowFlags(dir() / "real/sub/file", O_RDONLY);
  ASSERT_TRUE(file) << file.error().Text();
  char buf[8] = {};
  // The buffer is larger than the file, so a result of 4 is the whole content "data" and not a
  // read cut short by the buffer.
  EXPECT_EQ(read(file->fd(), buf, sizeof buf), 4);
  // Repeated slashes, "." components and a trailing slash are accepted; ErrorCodes below shows
  // that ".." is not.
  EXPECT_TRUE(OpenNoFollowFlags(dir() / "real//./sub/", O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(OpenNoFollowFlags("/", O_PATH));
}

TEST_F(SafeOpenTest, RefusesLinksAnywhere) {
  struct Case {
    stdfs::path path;
    OpenOptions options;
  };
  // The link is placed last, in the middle, dangling and as the folder itself. The kNone cases
  // show that asking for no access does not relax the rule, and the last case that a file is not
  // created beyond a link.
  const Case cases[] = {
      {dir() / "real/sub/linkfile", {}},
      {dir() / "real/sub/linkfile", {.access = FileAccess::kNone}},
      {dir() / "real/sub/dangling", {}},
      {dir() / "linkdir/sub/file", {}},
      {dir() / "linkdir/sub/file", {.access = FileAccess::kNone}},
      {dir() / "linkdir", {.folder = true}},
      {dir() / "linkdir/sub/new",
       {.access = FileAccess::kWrite, .create = FileCreate::kOpenOrCreate}},
  };
  for (const Case& c : cases) {
    Result<FileHandle> file = OpenNoFollow(c.path, c.options);
    // An assertion rather than an expectation, because the next line reads error(), which needs a
    // failed result.
    ASSERT_FALSE(file) << c.path;
    EXPECT_TRUE(IsReparseRefused(file.error())) << c.path << ": " << file.error().Text();
  }
  // Exclusive creation over a link fails as "exists" and never creates the link's target.
  Result<FileHandle> created =
      OpenNoFollow(dir() / "real/sub/dangling",
                   {.access = FileAccess::kWrite, .create = FileCreate::kCreateNew});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().HasWinCode(win::kErrorFileExists));
  EXPECT_FALSE(stdfs::exists(dir() / "nowhere"));
}

TEST_F(SafeOpenTest, OpenOptionsCreateTruncateAndAppendAsNamed) {
  const stdfs::path path = dir() / "real/sub/made";
  Result<FileHandle> made =
      OpenNoFollow(path, {.access = FileAccess::kWrite, .create = FileCreate::kCreateNew});
  ASSERT_TRUE(made) << made.error().Text();
  // A new file is private to its owner.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(write(made->fd(), "12345", 5), 5);
  made->Reset();

  // The same options that made the file now fail, because kCreateNew accepts only a name that is
  // not taken.
  Result<FileHandle> again =
      OpenNoFollow(path, {.access = FileAccess::kWrite, .create = FileCreate::kCreateNew});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasWinCode(win::kErrorFileExists));

  Result<FileHandle> append = OpenNoFollow(path, {.access = FileAccess::kAppend});
  ASSERT_TRUE(append);
  ASSERT_EQ(write(append->fd(), "6", 1), 1);
  // The file held 5 bytes. Writing "6" at the end gives 6, while writing it at offset 0 would have
  // left the size at 5.
  EXPECT_EQ(Info(*append).value().size, 6u);

  Result<FileHandle> truncated =
      OpenNoFollow(path, {.access = FileAccess::kWrite, .create = FileCreate::kCreateOrTruncate});
  ASSERT_TRUE(truncated);
  // Nothing has been written through this handle, so the size of 0 comes from the open itself.
  EXPECT_EQ(Info(*truncated).value().size, 0u);

  // Read access writes nothing; a folder demanded of a file is refused; a missing file is not
  // made without a create disposition.
  Result<FileHandle> reader = OpenNoFollow(path, {});
  ASSERT_TRUE(reader);
  // A negative result is the system call's failure; the open succeeded, but without write access.
  EXPECT_LT(write(reader->fd(), "x", 1), 0);
  EXPECT_FALSE(OpenNoFollow(path, {.folder = true}));
  EXPECT_TRUE(OpenNoFollow(dir() / "real/sub/absent", {.access = FileAccess::kWrite})
                  .error()
                  .HasWinCode(win::kErrorFileNotFound));
  EXPECT_FALSE(stdfs::exists(dir() / "real/sub/absent"));
}

TEST_F(SafeOpenTest, OpenAndInfoInsideAnOpenFolder) {
  Result<FileHandle> folder = OpenNoFollow(dir() / "real/sub", {.folder = true});
  ASSERT_TRUE(folder) << folder.error().Text();
  Result<FileHandle> file = OpenInFolder(*folder, "file", {});
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(Info(*file).value().type, FileType::kRegular);
  EXPECT_TRUE(Info(*file).value().owned_by_caller);

  EXPECT_TRUE(IsReparseRefused(OpenInFolder(*folder, "linkfile", {}).error()));
  EXPECT_TRUE(
      IsReparseRefused(OpenInFolder(*folder, "linkfile", {.access = FileAccess::kNone}).error()));
  // "file" followed by a NUL character is not the name "file".
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "file\0x"sv}) {
    EXPECT_TRUE(OpenInFolder(*folder, bad, {}).error().HasWinCode(win::kErrorInvalidParameter))
        << bad;
    EXPECT_TRUE(InfoInFolder(*folder, bad).error().HasWinCode(win::kErrorInvalidParameter)) << bad;
  }

  // By default the link itself is described; the extra true argument on the next line describes
  // the file it leads to.
  EXPECT_EQ(InfoInFolder(*folder, "linkfile").value().type, FileType::kLink);
  EXPECT_EQ(InfoInFolder(*folder, "linkfile", true).value().type, FileType::kRegular);
  EXPECT_TRUE(InfoInFolder(*folder, "missing").error().HasWinCode(win::kErrorFileNotFound));

  // The folder's path is not walked again: a link put in its place is not followed.
  stdfs::rename(dir() / "real/sub", dir() / "real/moved");
  stdfs::create_directory(dir() / "elsewhere");
  stdfs::create_directory_symlink(dir() / "elsewhere", dir() / "real/sub");
  Result<FileHandle> still = OpenInFolder(*folder, "file", {});
  ASSERT_TRUE(still) << still.error().Text();
  // The same identity as the handle opened before the rename shows that this is the original file,
  // not just one with the same name.
  EXPECT_EQ(Info(*still).value().id, Info(*file).value().id);
}

// A whole tree goes by handle; the links in it go as links, so what they lead to stays, and a
// link standing for the tree itself is refused.
TEST_F(SafeOpenTest, RemovesAFolderTreeWithoutFollowingItsLinks) {
  // Links to a folder, to a file and to nothing are spread over different depths, so the removal
  // has to handle them while descending as well as at the top.
  stdfs::create_directories(dir() / "tree/a/b");
  std::ofstream(dir() / "tree/a/b/deep") << "x";
  std::ofstream(dir() / "tree/top") << "y";
  stdfs::create_directory_symlink(dir() / "real", dir() / "tree/a/to-folder");
  stdfs::create_symlink(dir() / "real/sub/file", dir() / "tree/to-file");
  stdfs::create_symlink(dir() / "nowhere", dir() / "tree/a/b/dangling");
  std::ofstream(dir() / "plain") << "z";
  Result<FileHandle> folder = OpenNoFollow(dir(), {.folder = true});
  ASSERT_TRUE(folder) << folder.error().Text();

  Status removed = RemoveFolderTreeInFolder(*folder, "tree");
  ASSERT_TRUE(removed) << removed.error().Text();
  // symlink_status looks at the name itself; a plain exists() would also report a leftover
  // dangling link as absent.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir() / "tree")));
  // This file was reachable through both to-folder and to-file, so its survival shows that neither
  // link was followed.
  EXPECT_TRUE(stdfs::exists(dir() / "real/sub/file"));
  EXPECT_TRUE(stdfs::is_symlink(dir() / "real/sub/linkfile"));

  EXPECT_TRUE(RemoveFolderTreeInFolder(*folder, "tree"));  // gone already: nothing to do
  EXPECT_TRUE(IsReparseRefused(RemoveFolderTreeInFolder(*folder, "linkdir").error()));
  EXPECT_TRUE(stdfs::is_symlink(dir() / "linkdir"));
  EXPECT_TRUE(stdfs::exists(dir() / "real/sub/file"));
  // A name that is a file gives the "not a directory" error and the file stays, so a wrong name
  // does not delete it.
  EXPECT_TRUE(
      RemoveFolderTreeInFolder(*folder, "plain").error().HasWinCode(win::kErrorDirectory));
  EXPECT_TRUE(stdfs::exists(dir() / "plain"));
  // The name must be a single component, as for OpenInFolder; a path with a slash is refused
  // whether or not it exists.
  EXPECT_TRUE(RemoveFolderTreeInFolder(*folder, "a/b").error().HasWinCode(
      win::kErrorInvalidParameter));
}

// Only an empty folder goes; a full one, a link standing for a folder and a file stay.
TEST_F(SafeOpenTest, RemovesAnEmptyFolderOnly) {
  stdfs::create_directory(dir() / "empty");
  stdfs::create_directories(dir() / "full/inside");
  std::ofstream(dir() / "plain") << "z";
  Result<FileHandle> folder = OpenNoFollow(dir(), {.folder = true});
  ASSERT_TRUE(folder) << folder.error().Text();

  Status removed = RemoveEmptyFolderInFolder(*folder, "empty");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(stdfs::exists(dir() / "empty"));
  EXPECT_TRUE(RemoveEmptyFolderInFolder(*folder, "empty"));  // gone already: nothing to do
  // The subfolder alone makes the folder full, even though it holds no files itself.
  EXPECT_TRUE(
      RemoveEmptyFolderInFolder(*folder, "full").error().HasWinCode(win::kErrorDirNotEmpty));
  EXPECT_TRUE(stdfs::exists(dir() / "full/inside"));
  EXPECT_TRUE(IsReparseRefused(RemoveEmptyFolderInFolder(*folder, "linkdir").error()));
  EXPECT_TRUE(stdfs::is_symlink(dir() / "linkdir"));
  EXPECT_TRUE(
      RemoveEmptyFolderInFolder(*folder, "plain").error().HasWinCode(win::kErrorDirectory));
  EXPECT_TRUE(stdfs::exists(dir() / "plain"));
}

TEST_F(SafeOpenTest, ErrorCodes) {
  // A missing last component gives "file not found", while a missing folder on the way gives "path
  // not found". The ".." path is refused as an invalid parameter although it would lead to an
  // existing file.
  EXPECT_TRUE(OpenNoFollowFlags(dir() / "real/missing", O_RDONLY)
                  .error()
                  .HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(OpenNoFollowFlags(dir() / "missing/file", O_RDONLY)
                  .error()
                  .HasWinCode(win::kErrorPathNotFound));
  EXPECT_TRUE(OpenNoFollowFlags(dir() / "real/../real/sub/file", O_RDONLY)
                  .error()
                  .HasWinCode(win::kErrorInvalidParameter));
}

TEST_F(SafeOpenTest, IdentityAndInfo) {
  Result<FileHandle> a = OpenNoFollowFlags(dir() / "real/sub/file", O_RDONLY);
  // An O_PATH handle cannot read the content, but it still has to report the same identity as the
  // readable one.
  Result<FileHandle> b = OpenNoFollowFlags(dir() / "real/sub/file", O_PATH);
  ASSERT_TRUE(a && b);
  FileInfo info_a = Info(*a).value();
  EXPECT_EQ(info_a.id, Info(*b).value().id);
  EXPECT_EQ(info_a.attributes, kFileAttributeNormal);
  EXPECT_EQ(info_a.size, 4u);
  // Only hard links are counted, so linkfile pointing here does not raise the number.
  EXPECT_EQ(info_a.links, 1u);
  EXPECT_TRUE(SameFile(*a, dir() / "real/sub/file").value());
  // A path with nothing at it gives the value false rather than an error, which is why value() can
  // be called here.
  EXPECT_FALSE(SameFile(*a, dir() / "real/missing").value());

  // A new file put in place under the same name is a different file.
  std::ofstream(dir() / "real/sub/replacement") << "other";
  // Handle a keeps the old file alive after its name is taken over, so its inode number cannot be
  // reused for the new file and the identities must differ.
  stdfs::rename(dir() / "real/sub/replacement", dir() / "real/sub/file");
  EXPECT_FALSE(SameFile(*a, dir() / "real/sub/file").value());

  const std::string key = info_a.id.Key();
  // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the key
  // is left open, as its value depends on the file.
  EXPECT_EQ(key.rfind(std::to_string(info_a.id.dev) + "-" + std::to_string(info_a.id.ino) + "-", 0),
            0u)
      << key;

  // LinkInfo describes a link in the last position instead of refusing it, but the final check
  // shows that a link earlier in the path is still refused.
  EXPECT_EQ(LinkInfo(dir() / "real/sub/linkfile").value().attributes, kFileAttributeReparsePoint);
  EXPECT_EQ(LinkInfo(dir() / "linkdir").value().attributes, kFileAttributeReparsePoint);
  EXPECT_EQ(LinkInfo(dir() / "real").value().attributes, kFileAttributeDirectory);
  EXPECT_TRUE(IsReparseRefused(LinkInfo(dir() / "linkdir/sub").error()));
}

}  // namespace
}  // namespace vantora::platform
