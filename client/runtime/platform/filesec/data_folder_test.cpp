#include "client/runtime/platform/filesec/data_folder.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/posix_security_linux.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/trust.h"
#include "client/runtime/platform/identity/test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }

  stdfs::path folder() const { return temp_.path() / "Vantora"; }

  static void SetAclText(const stdfs::path& path, const char* text, acl_type_t type) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0);
    acl_free(acl);
  }

  testing::ScopedMachineRoot root_;
  testing::ScopedTempDir temp_;
};

TEST_F(DataFolderTest, CreatesRootOwnedTraversableFolder) {
  // The parent hands down a default ACL that lets a user write: the new folder must not
  // inherit it.
  SetAclText(temp_.path(), "u::rwx,u:1000:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT);
  Result<FileHandle> created = EnsureServiceDataFolder(folder());
  ASSERT_TRUE(created) << created.error().Text();
  struct stat st {};
  ASSERT_EQ(lstat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  PosixSecurity security = ReadPosixSecurity(created->fd()).value();
  EXPECT_EQ(security.ToText(), "uid=0 gid=0 dir=1 access=u::rwx,g::--x,o::--x default=-");
  EXPECT_TRUE(IsTrustedSecurity(ReadSecurity(folder()).value()));

  // Existing and sound: accepted as it is.
  EXPECT_TRUE(EnsureServiceDataFolder(folder()));
  ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
  EXPECT_TRUE(EnsureServiceDataFolder(folder()));
}

TEST_F(DataFolderTest, RefusesExistingFoldersThatOthersCouldChange) {
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> spoil;
  };
  const Case cases[] = {
      {"group-writable", [](const stdfs::path& p) { chmod(p.c_str(), 0775); }},
      {"other-writable", [](const stdfs::path& p) { chmod(p.c_str(), 0757); }},
      {"sticky world-writable", [](const stdfs::path& p) { chmod(p.c_str(), 01777); }},
      {"named user may write",
       [](const stdfs::path& p) {
         SetAclText(p, "u::rwx,u:1000:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_ACCESS);
       }},
      {"children writable by a user",
       [](const stdfs::path& p) {
         SetAclText(p, "u::rwx,u:1000:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT);
       }},
      {"owned by a user", [&](const stdfs::path& p) { chown(p.c_str(), other->uid, 0); }},
  };
  for (const Case& c : cases) {
    const stdfs::path path = temp_.path() / c.name;
    ASSERT_TRUE(EnsureServiceDataFolder(path)) << c.name;
    c.spoil(path);
    Result<FileHandle> checked = EnsureServiceDataFolder(path);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().Is(kDataFolderUntrusted))
        << c.name << ": " << checked.error().Text();
  }
}

TEST_F(DataFolderTest, RefusesAFolderBelowOneThatOthersCouldChange) {
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> spoil;  // applied to a folder above the data folder
    bool trusted;
  };
  const Case cases[] = {
      {"sound", [](const stdfs::path&) {}, true},
      {"sticky and shared, owned by root", [](const stdfs::path& p) { chmod(p.c_str(), 01777); },
       true},
      {"owned by another account", [&](const stdfs::path& p) { chown(p.c_str(), other->uid, 0); },
       false},
      {"sticky and shared, owned by another account",
       [&](const stdfs::path& p) {
         chown(p.c_str(), other->uid, 0);
         chmod(p.c_str(), 01777);
       },
       false},
      {"writable by its group", [](const stdfs::path& p) { chmod(p.c_str(), 0775); }, false},
      {"writable by a named user",
       [](const stdfs::path& p) {
         SetAclText(p, "u::rwx,u:1000:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_ACCESS);
       },
       false},
  };
  for (const Case& c : cases) {
    for (const bool two_up : {false, true}) {
      const std::string label = c.name + (two_up ? " (two levels up)" : " (parent)");
      const stdfs::path top = temp_.path() / (c.name + (two_up ? "-2" : "-1"));
      const stdfs::path parent = two_up ? top / "inner" : top;
      stdfs::create_directories(parent);
      chmod(top.c_str(), 0755);
      chmod(parent.c_str(), 0755);
      // Made while the folders above were sound, then checked again after the change.
      ASSERT_TRUE(EnsureServiceDataFolder(parent / "Vantora")) << label;
      c.spoil(top);
      Result<FileHandle> checked = EnsureServiceDataFolder(parent / "Vantora");
      EXPECT_EQ(checked.has_value(), c.trusted) << label;
      if (!checked) {
        EXPECT_TRUE(checked.error().Is(kDataFolderUntrusted))
            << label << ": " << checked.error().Text();
      }
      // Nor is a new one made there.
      Result<FileHandle> fresh = EnsureServiceDataFolder(parent / "Fresh");
      EXPECT_EQ(fresh.has_value(), c.trusted) << label;
      EXPECT_EQ(stdfs::exists(parent / "Fresh"), c.trusted) << label;
    }
  }
}

TEST_F(DataFolderTest, RefusesALinkOrAFileInItsPlace) {
  const stdfs::path target = temp_.path() / "elsewhere";
  stdfs::create_directory(target);
  chmod(target.c_str(), 0700);
  stdfs::create_directory_symlink(target, folder());
  Result<FileHandle> linked = EnsureServiceDataFolder(folder());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Is(kDataFolderUntrusted)) << linked.error().Text();
  EXPECT_TRUE(stdfs::is_symlink(folder()));

  const stdfs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_TRUE(EnsureServiceDataFolder(file).error().Is(kDataFolderUntrusted));

  // A link above the folder is refused as well.
  Result<FileHandle> below = EnsureServiceDataFolder(folder() / "inner");
  ASSERT_FALSE(below);
  EXPECT_TRUE(IsReparseRefused(below.error()));
  EXPECT_FALSE(stdfs::exists(target / "inner"));

  EXPECT_TRUE(EnsureServiceDataFolder(temp_.path() / "missing/Vantora")
                  .error()
                  .HasWinCode(win::kErrorPathNotFound));
}

}  // namespace
}  // namespace vantora::platform
