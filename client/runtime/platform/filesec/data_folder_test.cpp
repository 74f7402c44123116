#include "client/runtime/platform/filesec/data_folder.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/posix_security_linux.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/trust.h"
#include "testing/identity/identity_test_support.h"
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

// A user's own folder, as the UI's files and the window's single instance use it. The tests run
// as root, so "another account" is any other uid.
class UserFolderTest : public DataFolderTest {
 protected:
  static mode_t ModeOf(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static constexpr uid_t kOtherUid = 4242;
};

TEST_F(UserFolderTest, MakesMissingFoldersOwnerOnly) {
  // The parent hands down a default ACL that lets another account write: nothing made here
  // inherits it.
  SetAclText(temp_.path(), "u::rwx,u:4242:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT);
  const stdfs::path folder = temp_.path() / "home" / ".local" / "share" / "Vantora";
  Result<FileHandle> made = EnsureUserFolder(folder, UserFolderAccess::kOwnerOnly);
  ASSERT_TRUE(made) << made.error().Text();
  for (const stdfs::path& p : {temp_.path() / "home", temp_.path() / "home" / ".local",
                               temp_.path() / "home" / ".local" / "share", folder}) {
    EXPECT_EQ(ModeOf(p), 0700u) << p;
    EXPECT_EQ(ReadPosixSecurity(
                  OpenNoFollow(p, {.access = FileAccess::kNone, .folder = true}).value().fd())
                  .value()
                  .ToText(),
              "uid=0 gid=0 dir=1 access=u::rwx,g::---,o::--- default=-")
        << p;
  }
  EXPECT_EQ(Info(*made).value().id, LinkInfo(folder).value().id);
  // Again: the same folder, untouched.
  EXPECT_TRUE(EnsureUserFolder(folder, UserFolderAccess::kOwnerOnly));
  EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST_F(UserFolderTest, ClosesTheAccountsOwnFolderAsAsked) {
  struct Case {
    mode_t before;
    UserFolderAccess access;
    mode_t after;
  } cases[] = {
      {0755, UserFolderAccess::kKeepReaders, 0755}, {0775, UserFolderAccess::kKeepReaders, 0755},
      {0777, UserFolderAccess::kKeepReaders, 0755}, {0755, UserFolderAccess::kOwnerOnly, 0700},
      {0777, UserFolderAccess::kOwnerOnly, 0700},   {0700, UserFolderAccess::kOwnerOnly, 0700},
  };
  int n = 0;
  for (const Case& c : cases) {
    const stdfs::path folder = temp_.path() / ("f" + std::to_string(n++));
    stdfs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), c.before), 0);
    Result<FileHandle> checked = EnsureUserFolder(folder, c.access);
    ASSERT_TRUE(checked) << std::oct << c.before << ": " << checked.error().Text();
    EXPECT_EQ(ModeOf(folder), c.after) << std::oct << c.before;
  }
}

TEST_F(UserFolderTest, RefusesWhatAnotherAccountCouldChange) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& folder)> spoil;  // the folder exists, 0700, as made
    std::string why;
  };
  const Case cases[] = {
      {"owned by another account", [](const stdfs::path& f) { chown(f.c_str(), kOtherUid, 0); },
       "owned by uid 4242"},
      {"a link to a folder of the account's own",
       [&](const stdfs::path& f) {
         stdfs::remove(f);
         stdfs::create_directory(temp_.path() / "target");
         stdfs::create_directory_symlink(temp_.path() / "target", f);
       },
       "it is a link"},
      {"a file",
       [](const stdfs::path& f) {
         stdfs::remove(f);
         std::ofstream(f) << "x";
       },
       "not a folder"},
      {"children writable by another account",
       [](const stdfs::path& f) {
         SetAclText(f, "u::rwx,u:4242:rwx,g::---,m::rwx,o::---", ACL_TYPE_DEFAULT);
       },
       "new files would be writable by others"},
      {"a parent owned by another account",
       [](const stdfs::path& f) { chown(f.parent_path().c_str(), kOtherUid, 0); },
       "is owned by uid 4242"},
      {"a parent writable by others",
       [](const stdfs::path& f) { chmod(f.parent_path().c_str(), 0777); }, "is writable by others"},
      {"a parent two up writable by its group",
       [](const stdfs::path& f) { chmod(f.parent_path().parent_path().c_str(), 0775); },
       "is writable by others"},
  };
  for (const Case& c : cases) {
    const stdfs::path folder = temp_.path() / c.name / "inner" / "Vantora";
    ASSERT_TRUE(EnsureUserFolder(folder, UserFolderAccess::kOwnerOnly)) << c.name;
    c.spoil(folder);
    for (UserFolderAccess access : {UserFolderAccess::kKeepReaders, UserFolderAccess::kOwnerOnly}) {
      Result<FileHandle> checked = EnsureUserFolder(folder, access);
      ASSERT_FALSE(checked) << c.name;
      EXPECT_TRUE(checked.error().Is(kUserFolderUntrusted))
          << c.name << ": " << checked.error().Text();
      EXPECT_NE(checked.error().Text().find(c.why), std::string::npos)
          << c.name << ": " << checked.error().Text();
    }
    stdfs::remove_all(temp_.path() / "target");
  }
}

TEST_F(UserFolderTest, ASharedStickyFolderOfRootsMayHoldIt) {
  const stdfs::path shared = temp_.path() / "tmp";
  stdfs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  EXPECT_TRUE(EnsureUserFolder(shared / "vantora-0" / "vantora", UserFolderAccess::kOwnerOnly));
  // Not when another account owns it.
  ASSERT_EQ(chown(shared.c_str(), kOtherUid, 0), 0);
  EXPECT_TRUE(EnsureUserFolder(shared / "vantora-0" / "vantora", UserFolderAccess::kOwnerOnly)
                  .error()
                  .Is(kUserFolderUntrusted));
}

TEST_F(UserFolderTest, PathsThatNameNoFolderOfItsOwnAreRefused) {
  for (const char* path : {"relative/Vantora", "/", ""}) {
    EXPECT_TRUE(EnsureUserFolder(path, UserFolderAccess::kOwnerOnly)
                    .error()
                    .HasWinCode(win::kErrorInvalidParameter))
        << path;
  }
}

}  // namespace
}  // namespace vantora::platform
