/*
 * Checks, on real files and as root, that a security descriptor set on a file or folder ends up as
 * the expected owner, group and POSIX ACLs, and reads back as the expected SDDL. The fixture gives
 * two views of a path: one shows what the kernel enforces, the other what ReadSecurity makes of
 * it. Where POSIX cannot hold a detail, a sidecar record filed under the file's id carries the
 * full descriptor, so several tests also check when that record exists and when it must be
 * ignored. The rest cover accounts without root rights and creation that either applies the
 * descriptor or leaves nothing behind.
 */
#include "client/runtime/platform/filesec/file_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/posix_security_linux.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/filesec/sidecar_emulated.h"
#include "client/runtime/platform/filesec/trust.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_view_literals;

class FileSecurityTest : public ::testing::Test {
 protected:
  // The tests hand files to other owners and run code as another account, which takes root.
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }

  // The file is created by a plain stream, so it starts with whatever mode and inherited ACL the
  // kernel gives it. The name may lead into a subfolder, as "folder/child" does, but that folder
  // must exist already.
  stdfs::path MakeFile(const std::string& name) {
    stdfs::path path = temp_.path() / name;
    std::ofstream(path) << "content";
    return path;
  }

  // ReadPosixSecurity looks only at owner, mode and ACLs, so this text shows the rights in force
  // whatever a sidecar record says.
  static std::string Posix(const stdfs::path& path) {
    Result<FileHandle> handle = OpenNoFollowFlags(path, O_PATH);
    EXPECT_TRUE(handle);
    Result<PosixSecurity> security = ReadPosixSecurity(handle->fd());
    EXPECT_TRUE(security);
    return security ? security->ToText() : "";
  }

  // ReadSecurity answers from the record while it still fits the file and from the POSIX state
  // otherwise. Comparing this text with that of Posix shows which of the two was used.
  static std::string Read(const stdfs::path& path) {
    Result<SecurityDescriptor> sd = ReadSecurity(path);
    EXPECT_TRUE(sd) << sd.error().Text();
    return sd ? FormatSddl(*sd) : "";
  }

  // A folder of `account`'s own in the test's folder.
  stdfs::path FolderOwnedBy(const testing::Account& account, const std::string& name) {
    const stdfs::path dir = temp_.path() / name;
    stdfs::create_directory(dir);
    // Owning the folder is what lets the account create files in it, as the folder above belongs
    // to root.
    EXPECT_EQ(chown(dir.c_str(), account.uid, account.gid), 0);
    return dir;
  }

  // A record is a file in the sidecar folder named by the key of the file's id, not by its path. A
  // path that cannot be examined counts as having no record.
  static bool HasRecord(const stdfs::path& path) {
    Result<FileInfo> info = LinkInfo(path);
    return info && stdfs::exists(SidecarFolder() / info->id.Key());
  }

  // Members are constructed in this order, so root_ is in place before the temporary folder is
  // made and before SidForUid runs for user_, and it is destroyed after both.
  testing::ScopedMachineRoot root_;
  testing::ScopedTempDir temp_;
  const std::string user_ = SidForUid(1000).ToString();
};

TEST_F(FileSecurityTest, DescriptorRoundTripsThroughPosixAcls) {
  struct Case {
    std::string set;
    std::string read;   // what ReadSecurity gives back
    std::string posix;  // what the file system holds
    bool record;        // whether a sidecar record was needed
  };
  // In the first case the descriptor names no owner or group, so the file keeps uid 0 and gid 0,
  // which read back as SY and BA. The two ACEs then fall on the owner and group entries, and no
  // named entry or mask appears. Only the P is beyond POSIX, and that alone calls for a record;
  // the last case has no P and needs none.
  const Case cases[] = {
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", "O:SYG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)",
       "uid=0 gid=0 dir=0 access=u::rwx,g::rwx,o::--- default=-", true},
      {"O:SYG:SYD:P(A;;FA;;;SY)", "O:SYG:SYD:P(A;;FA;;;SY)",
       "uid=0 gid=0 dir=0 access=u::rwx,g::---,o::--- default=-", true},
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;GR;;;" + user_ + ")",
       "O:SYG:SYD:P(A;;FA;;;SY)(A;;GR;;;" + user_ + ")",
       "uid=0 gid=0 dir=0 access=u::rwx,u:1000:r--,g::---,m::r--,o::--- default=-", true},
      {"D:P(A;;FA;;;" + user_ + ")(A;;FA;;;SY)(A;;FA;;;BA)",
       "O:SYG:BAD:P(A;;FA;;;" + user_ + ")(A;;FA;;;SY)(A;;FA;;;BA)",
       "uid=0 gid=0 dir=0 access=u::rwx,u:1000:rwx,g::rwx,m::rwx,o::--- default=-", true},
      // Deny entries are recorded and take their bits away on Linux too.
      {"O:SYG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(D;;FW;;;BA)",
       "O:SYG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(D;;FW;;;BA)",
       "uid=0 gid=0 dir=0 access=u::rwx,g::r-x,o::--- default=-", true},
      {"O:SYG:BAD:P(A;;FA;;;SY)(A;;FR;;;WD)(D;;FR;;;" + user_ + ")",
       "O:SYG:BAD:P(A;;FA;;;SY)(A;;FR;;;WD)(D;;FR;;;" + user_ + ")",
       "uid=0 gid=0 dir=0 access=u::rwx,u:1000:---,g::---,m::---,o::r-- default=-", true},
      // Exactly what POSIX describes: no record is kept.
      {"O:SYG:BAD:(A;;FA;;;SY)(A;;FR;;;WD)", "O:SYG:BAD:(A;;FA;;;SY)(A;;FR;;;WD)",
       "uid=0 gid=0 dir=0 access=u::rwx,g::---,o::r-- default=-", false},
  };
  // A fresh file for each case, f0, f1 and so on, keeps the record of one case from influencing
  // the next.
  int n = 0;
  for (const Case& c : cases) {
    const stdfs::path path = MakeFile("f" + std::to_string(n++));
    Status set = SetDacl(path, c.set);
    ASSERT_TRUE(set) << c.set << ": " << set.error().Text();
    EXPECT_EQ(Read(path), c.read) << c.set;
    EXPECT_EQ(Posix(path), c.posix) << c.set;
    EXPECT_EQ(HasRecord(path), c.record) << c.set;
  }
}

TEST_F(FileSecurityTest, FolderInheritableEntriesBecomeTheDefaultAcl) {
  const stdfs::path folder = temp_.path() / "folder";
  // The OICI entries count for the folder and for its children, the OICIIO entry for children
  // only. User 1000 is therefore missing from the access ACL and appears as r-- in the default
  // ACL.
  const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GR;;;" + user_ + ")";
  Result<FileHandle> created = CreateDirectoryWithSecurity(folder, sddl);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(Posix(folder),
            "uid=0 gid=0 dir=1 access=u::rwx,g::rwx,o::--- "
            "default=u::rwx,u:1000:r--,g::rwx,m::rwx,o::---");
  // The record gives back P and GR as they were written; owner and group come from the folder,
  // since the SDDL names neither.
  EXPECT_EQ(Read(folder), "O:SYG:BA" + sddl);

  // Without the record, POSIX alone still describes the inheritable entries.
  ASSERT_TRUE(RemoveSidecar(Info(*created).value().id));
  // P is lost, and GR has become FR: it was stored as the single bit r, which is described with
  // the file-specific read rights.
  EXPECT_EQ(Read(folder),
            "O:SYG:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FR;;;" + user_ + ")");

  // The kernel hands the default ACL down to a new child.
  const stdfs::path child = MakeFile("folder/child");
  Result<FileHandle> handle = OpenNoFollowFlags(child, O_PATH);
  ASSERT_TRUE(handle);
  PosixSecurity child_security = ReadPosixSecurity(handle->fd()).value();
  // The mode given at creation narrows the mask but not the named entries, so user 1000 keeps r.
  // Only new folders receive a default ACL of their own, so this file has none.
  EXPECT_EQ(child_security.access.users.at(1000), kPermRead);
  EXPECT_FALSE(child_security.default_acl);

  // Removing the inheritable entries removes the default ACL.
  ASSERT_TRUE(SetDacl(folder, "D:P(A;;FA;;;SY)"));
  EXPECT_EQ(Posix(folder), "uid=0 gid=0 dir=1 access=u::rwx,g::---,o::--- default=-");
}

TEST_F(FileSecurityTest, ChangedPosixStateOrForeignRecordFallsBackToPosix) {
  const stdfs::path path = MakeFile("f");
  ASSERT_TRUE(SetDacl(path, "O:SYG:BAD:P(A;;FA;;;SY)"));
  EXPECT_EQ(Read(path), "O:SYG:BAD:P(A;;FA;;;SY)");

  // Someone else changes the mode: the record no longer describes the file.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // Mode 0666 gives rw- to all three entries, and the generic read and write rights of a file
  // combine to 0x120089 | 0x120116 = 0x12019f.
  EXPECT_EQ(Read(path), "O:SYG:BAD:(A;;0x12019f;;;SY)(A;;0x12019f;;;BA)(A;;0x12019f;;;WD)");
  SecurityDescriptor sd = ReadSecurity(path).value();
  EXPECT_FALSE(IsTrustedSecurity(sd));

  // A record owned by an account other than root or the file's owner is not believed.
  ASSERT_TRUE(SetDacl(path, "O:SYG:BAD:P(A;;FA;;;SY)"));
  const stdfs::path record = SidecarFolder() / LinkInfo(path).value().id.Key();
  ASSERT_EQ(chown(record.c_str(), 4242, 4242), 0);
  // The rights are the same with or without the record here; the missing P is what shows that the
  // answer came from POSIX.
  EXPECT_EQ(Read(path), "O:SYG:BAD:(A;;FA;;;SY)");
}

TEST_F(FileSecurityTest, OwnerChangesToAnotherAccount) {
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  const std::string sid = SidForUid(other->uid).ToString();
  const stdfs::path path = MakeFile("owned");
  const std::string sddl = "O:" + sid + "G:" + sid + "D:P(A;;FA;;;" + sid + ")";
  // The ACE has to be matched against the new owner, which makes it the owner entry and gives mode
  // 0700. Matched against the old owner, uid 0, it would become a named entry with a mask, and the
  // mode would show 0070.
  ASSERT_TRUE(SetDacl(path, sddl));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other->uid);
  // G: names a user's SID, which OwningGid turns into that user's primary group.
  EXPECT_EQ(st.st_gid, other->gid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Read(path), sddl);
  // The record of another account's file belongs to that account.
  struct stat record {};
  ASSERT_EQ(stat((SidecarFolder() / LinkInfo(path).value().id.Key()).c_str(), &record), 0);
  EXPECT_EQ(record.st_uid, other->uid);
}

TEST_F(FileSecurityTest, AnAccountSetsTheSecurityOfItsOwnFiles) {
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  const stdfs::path dir = FolderOwnedBy(*other, "home");
  const std::string sid = SidForUid(other->uid).ToString();
  const std::string sddl = "O:" + sid + "G:" + sid + "D:P(A;;FA;;;" + sid + ")";
  // Done while still root, so the account finds the folder ready.
  // AnAccountRecordsBeforeRootEverDid covers the run without this step.
  ASSERT_TRUE(EnsureSidecarFolder());
  // The code returned tells which step failed: 1 for creating, 2 for reading back, 3 when the
  // change to root's folder was not refused with access denied.
  int rc = testing::RunAs(*other, [&] {
    Result<FileHandle> file = CreateNewWithSecurity(dir / "settings", sddl);
    if (!file) return 1;
    Result<SecurityDescriptor> sd = ReadSecurity(*file);
    if (!sd || FormatSddl(*sd) != sddl) return 2;
    // Another account's file stays out of reach.
    return SetDacl(temp_.path(), "D:P(A;;FA;;;" + sid + ")")
                   .error()
                   .HasWinCode(win::kErrorAccessDenied)
               ? 0
               : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Read(dir / "settings"), sddl);
  EXPECT_EQ(Posix(dir / "settings"), "uid=" + std::to_string(other->uid) +
                                         " gid=" + std::to_string(other->gid) +
                                         " dir=0 access=u::rwx,g::---,o::--- default=-");
}

// An account may record the security of its own files, but a record it writes claiming
// LocalSystem as the owner does not make root believe the file is the service's.
TEST_F(FileSecurityTest, ForgedOwnerInAnAccountsRecordIsNotBelieved) {
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  const stdfs::path dir = FolderOwnedBy(*other, "home");
  const stdfs::path path = dir / "looks-like-the-service";
  int rc = testing::RunAs(*other, [&] {
    Result<FileHandle> file = OpenNoFollowFlags(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file) return 1;
    Result<PosixFileInfo> info = PosixInfo(file->fd());
    Result<PosixSecurity> posix = ReadPosixSecurity(file->fd());
    if (!info || !posix) return 2;
    // The POSIX text is the file's true one, so the record cannot be dismissed for describing
    // another state. Only its claimed owner contradicts the file, which belongs to the account.
    const SidecarRecord forged{"O:SYG:SYD:P(A;;FA;;;SY)", posix->ToText()};
    return WriteSidecar(info->id, info->uid, forged) ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  Result<SecurityDescriptor> sd = ReadSecurity(path);
  ASSERT_TRUE(sd) << sd.error().Text();
  EXPECT_EQ(sd->owner, SidForUid(other->uid));
  EXPECT_FALSE(IsTrustedSecurity(*sd)) << FormatSddl(*sd);
}

// A user-first run on a machine root as root makes it: the account records its own file's
// security although no root process has written a record yet.
TEST_F(FileSecurityTest, AnAccountRecordsBeforeRootEverDid) {
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  const stdfs::path dir = FolderOwnedBy(*other, "first");
  const std::string sid = SidForUid(other->uid).ToString();
  // Everyone's denied write cuts the owner entry from rwx to r-x. POSIX alone would be described
  // without the deny entry, so reading the exact text back proves that a record was written.
  const std::string sddl = "O:" + sid + "G:" + sid + "D:P(A;;FA;;;" + sid + ")(D;;FW;;;WD)";
  int rc = testing::RunAs(*other, [&] {
    Result<FileHandle> file = CreateNewWithSecurity(dir / "f", sddl);
    return file ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Read(dir / "f"), sddl);
}

TEST_F(FileSecurityTest, CreateNewAppliesSecurityBeforeReturning) {
  const stdfs::path path = temp_.path() / "token";
  const std::string sddl = "O:SYG:SYD:P(A;;FA;;;SY)(A;;GR;;;" + user_ + ")";
  Result<FileHandle> file = CreateNewWithSecurity(path, sddl);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(Posix(path),
            "uid=0 gid=0 dir=0 access=u::rwx,u:1000:r--,g::---,m::r--,o::--- default=-");
  EXPECT_EQ(FormatSddl(ReadSecurity(*file).value()), sddl);
  // The handle is returned open for writing, so a caller can fill the file without opening it by
  // name again.
  EXPECT_EQ(write(file->fd(), "x", 1), 1);

  Result<FileHandle> again = CreateNewWithSecurity(path, sddl);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasWinCode(win::kErrorFileExists));
  Result<FileHandle> folder_again = CreateDirectoryWithSecurity(temp_.path(), sddl);
  ASSERT_FALSE(folder_again);

  stdfs::create_directory(temp_.path() / "d");
  Result<FileHandle> dir_again = CreateDirectoryWithSecurity(temp_.path() / "d", sddl);
  ASSERT_FALSE(dir_again);
  // An existing folder gives kErrorAlreadyExists where an existing file gives kErrorFileExists, so
  // a caller must test for the code that belongs to what it creates.
  EXPECT_TRUE(dir_again.error().HasWinCode(win::kErrorAlreadyExists));

  // A link in the way is refused, never followed.
  stdfs::create_directory_symlink(temp_.path() / "d", temp_.path() / "dlink");
  // The link is a folder in the middle of the path here, not its last part.
  EXPECT_TRUE(IsReparseRefused(CreateNewWithSecurity(temp_.path() / "dlink/x", sddl).error()));
  EXPECT_FALSE(stdfs::exists(temp_.path() / "d/x"));
}

// Created by folder handle: the file lands in the folder that was opened even when its name now
// leads elsewhere, with the descriptor applied; an existing name, a link and a name that is no
// single name are refused.
TEST_F(FileSecurityTest, CreateNewInFolderLandsInTheHeldFolder) {
  const std::string sddl = "O:SYG:SYD:P(A;;FA;;;SY)(A;;GR;;;" + user_ + ")";
  stdfs::create_directory(temp_.path() / "held");
  Result<FileHandle> folder =
      OpenNoFollow(temp_.path() / "held", {.access = FileAccess::kRead, .folder = true});
  ASSERT_TRUE(folder) << folder.error().Text();
  // The handle was opened before the rename and stays with the folder now called "moved", while
  // the name "held" leads to a new, empty one.
  stdfs::rename(temp_.path() / "held", temp_.path() / "moved");
  stdfs::create_directory(temp_.path() / "held");

  Result<FileHandle> file = CreateNewWithSecurityInFolder(*folder, "token", sddl);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(stdfs::exists(temp_.path() / "moved/token"));
  EXPECT_FALSE(stdfs::exists(temp_.path() / "held/token"));
  EXPECT_EQ(FormatSddl(ReadSecurity(*file).value()), sddl);

  Result<FileHandle> again = CreateNewWithSecurityInFolder(*folder, "token", sddl);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasWinCode(win::kErrorFileExists));
  // The link dangles, so following it would create held/target.
  stdfs::create_symlink(temp_.path() / "held/target", temp_.path() / "moved/link");
  EXPECT_FALSE(CreateNewWithSecurityInFolder(*folder, "link", sddl));
  EXPECT_FALSE(stdfs::exists(temp_.path() / "held/target"));
  // The last name holds a NUL, which the sv suffix keeps. Cut off there it would read "token", a
  // name already taken, and the error would be kErrorFileExists instead.
  for (std::string_view name : {""sv, "."sv, ".."sv, "sub/token"sv, "token\0x"sv}) {
    Result<FileHandle> bad = CreateNewWithSecurityInFolder(*folder, name, sddl);
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(bad.error().HasWinCode(win::kErrorInvalidParameter)) << name;
  }
}

TEST_F(FileSecurityTest, FailedCreationLeavesNothingBehind) {
  const stdfs::path path = temp_.path() / "bad";
  // Invalid SDDL: refused before anything is created.
  Result<FileHandle> bad = CreateNewWithSecurity(path, "D:(A;;FA;;;SY");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().HasWinCode(win::kErrorInvalidParameter));
  EXPECT_FALSE(stdfs::exists(path));
  // An owner with no Linux identity: created, refused, removed again.
  const std::string service =
      "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FA;;;SY)";
  Result<FileHandle> unmapped = CreateNewWithSecurity(path, service);
  ASSERT_FALSE(unmapped);
  EXPECT_TRUE(unmapped.error().HasWinCode(win::kErrorNoneMapped));
  EXPECT_FALSE(stdfs::exists(path));
  // The name is free again at this point, so the failure comes from the owner and not from a name
  // in use.
  Result<FileHandle> folder = CreateDirectoryWithSecurity(path, service);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(FileSecurityTest, SidsWithoutLinuxIdentityAreOnlyRecorded) {
  const stdfs::path path = MakeFile("svc");
  const std::string sddl =
      "O:SYG:BAD:P(A;;FA;;;SY)"
      "(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)";
  // Unlike an unmapped owner, an unmapped SID in the DACL is no error: Classify finds no subject
  // for it, the entry adds no POSIX bits, and only the record holds it.
  ASSERT_TRUE(SetDacl(path, sddl));
  EXPECT_EQ(Posix(path), "uid=0 gid=0 dir=0 access=u::rwx,g::---,o::--- default=-");
  EXPECT_EQ(Read(path), sddl);
}

}  // namespace
}  // namespace vantora::platform
