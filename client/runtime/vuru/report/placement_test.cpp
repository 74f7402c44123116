// Report file placement on real folders: links refused, earlier reports replaced, and the work
// done as the pipe's caller, so a second local account gets the service to write, replace or
// read nothing it could not itself.
#include "client/runtime/vuru/report/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/vuru/report/test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;
using platform::testing::Account;

using testing::Slurp;

struct stat Stat(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A pipe connection whose client is `account`: a Unix socket connected from a process of that
// account, as the service's pipe is.
class CallerConnection {
 public:
  CallerConnection(const stdfs::path& dir, const Account& account) {
    const stdfs::path path = dir / "pipe";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::chmod(path.c_str(), 0777);
    EXPECT_EQ(::listen(listener_, 1), 0);
    client_ = std::make_unique<platform::testing::HeldAs>(account, [addr] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : 1;
    });
    EXPECT_TRUE(client_->Ready());
    server_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~CallerConnection() {
    ::close(server_);
    ::close(listener_);
    client_->Release();
  }
  ReportCaller Caller() const { return ReportCaller{static_cast<uintptr_t>(server_), {}}; }

 private:
  int listener_ = -1;
  int server_ = -1;
  std::unique_ptr<platform::testing::HeldAs> client_;
};

class PlacementTest : public ::testing::Test {
 protected:
  // A program folder without owner.sid, and no SID in the environment: no known caller SID.
  stdfs::path NoOwner() const { return temp_.path() / "no-owner"; }

  vantora::testing::ScopedEnv no_sid_{"VANTORA_PIPE_USER_SID", std::nullopt};
  // The machine of this test alone: the records of file security the caller writes go there.
  platform::testing::ScopedMachineRoot machine_;
  platform::testing::ScopedTempDir temp_;
};

TEST_F(PlacementTest, MakesMissingFoldersAndAPrivateNewFile) {
  const stdfs::path target = temp_.path() / "home" / "u" / "Downloads";
  Result<SafeReportFile> made = createSafeReportFile({}, target, "r.zip", NoOwner());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->path, target / "r.zip");
  EXPECT_EQ(Stat(target / "r.zip").st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(target).st_mode & 0777, 0700u);

  // An owner record that is not one SID adds nothing to the file's list: default security.
  const stdfs::path exe = temp_.path() / "install";
  stdfs::create_directories(exe);
  std::ofstream(exe / "owner.sid") << "S-1-5-21-1-2-3-1001)(A;;FA;;;WD";
  Result<SafeReportFile> forged = createSafeReportFile({}, target, "s.zip", exe);
  ASSERT_TRUE(forged) << forged.error().Text();
  EXPECT_EQ(Stat(target / "s.zip").st_mode & 0777, 0600u);
  Result<platform::SecurityDescriptor> security = platform::ReadSecurity(target / "s.zip");
  ASSERT_TRUE(security) << security.error().Text();
  EXPECT_EQ(platform::FormatSddl(*security).find("WD"), std::string::npos)
      << platform::FormatSddl(*security);
}

TEST_F(PlacementTest, EarlierReportIsReplacedButALinkOfItsNameIsRefusedAndLeft) {
  const stdfs::path target = temp_.path() / "Downloads";
  stdfs::create_directories(target);
  std::ofstream(target / "r.zip") << "old report";
  Result<SafeReportFile> made = createSafeReportFile({}, target, "r.zip", NoOwner());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Slurp(target / "r.zip"), "");

  const stdfs::path victim = temp_.path() / "victim";
  std::ofstream(victim) << "keep me";
  stdfs::remove(target / "r.zip");
  stdfs::create_symlink(victim, target / "r.zip");
  Result<SafeReportFile> refused = createSafeReportFile({}, target, "r.zip", NoOwner());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("is a reparse point"), std::string::npos);
  EXPECT_TRUE(stdfs::is_symlink(target / "r.zip"));
  EXPECT_EQ(Slurp(victim), "keep me");
}

TEST_F(PlacementTest, FolderThroughALinkIsRefusedBeforeAnythingIsMade) {
  const stdfs::path real = temp_.path() / "real";
  stdfs::create_directories(real);
  stdfs::create_symlink(real, temp_.path() / "Downloads");
  for (const stdfs::path& target :
       {temp_.path() / "Downloads", temp_.path() / "Downloads" / "deeper"}) {
    Result<SafeReportFile> refused = createSafeReportFile({}, target, "r.zip", NoOwner());
    ASSERT_FALSE(refused) << target;
    EXPECT_NE(refused.error().Text().find("reparse point (junction/symlink)"), std::string::npos);
  }
  EXPECT_TRUE(stdfs::is_empty(real));
}

TEST_F(PlacementTest, SecondAccountGetsNothingDoneItCouldNotDoItself) {
  Result<Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  CallerConnection conn(temp_.path(), *other);
  const ReportCaller caller = conn.Caller();

  // Root's private folder, and a folder of root's the other account may read but not change.
  const stdfs::path root_private = temp_.path() / "root-private";
  stdfs::create_directories(root_private);
  ::chmod(root_private.c_str(), 0700);
  const stdfs::path root_shared = temp_.path() / "root-shared";
  stdfs::create_directories(root_shared);
  ::chmod(root_shared.c_str(), 0755);
  std::ofstream(root_shared / "r.zip") << "root's file";
  // The other account's own folder, with a link it planted towards root's folder.
  const stdfs::path own = temp_.path() / "own";
  stdfs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), other->uid, other->gid), 0);
  stdfs::create_symlink(root_private, own / "planted");

  struct Case {
    const char* name;
    stdfs::path target;
  };
  const Case refused[] = {
      {"write into root's private folder", root_private},
      {"make a folder in root's private folder", root_private / "new"},
      {"replace root's file", root_shared},
      {"follow its own link", own / "planted"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(createSafeReportFile(caller, c.target, "r.zip", NoOwner()));
  }
  EXPECT_TRUE(stdfs::is_empty(root_private));
  EXPECT_EQ(Slurp(root_shared / "r.zip"), "root's file");

  // Where it may write, the file is its own and closed to others: the installation's user (the
  // caller here), the system account and the administrators have full access, nobody else.
  const stdfs::path exe = temp_.path() / "install";
  stdfs::create_directories(exe);
  const std::string sid = platform::SidForUid(other->uid).ToString();
  std::ofstream(exe / "owner.sid") << sid << "\n";
  Result<SafeReportFile> made = createSafeReportFile(caller, own / "Downloads", "r.zip", exe);
  ASSERT_TRUE(made) << made.error().Text();
  const struct stat st = Stat(own / "Downloads" / "r.zip");
  EXPECT_EQ(st.st_uid, other->uid);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_EQ(Stat(own / "Downloads").st_uid, other->uid);
  Result<platform::SecurityDescriptor> security =
      platform::ReadSecurity(own / "Downloads" / "r.zip");
  ASSERT_TRUE(security) << security.error().Text();
  Result<platform::SecurityDescriptor> wanted = platform::ParseSddl(ReportFileSecurity(sid));
  ASSERT_TRUE(wanted);
  EXPECT_EQ(security->dacl, wanted->dacl) << platform::FormatSddl(*security);
  EXPECT_EQ(ReportFileSecurity(sid), "D:P(A;;FA;;;" + sid + ")(A;;FA;;;SY)(A;;FA;;;BA)");

  // The thread is root again afterwards: a file it makes now is root's.
  Result<SafeReportFile> mine = createSafeReportFile({}, root_private, "r.zip", NoOwner());
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(Stat(root_private / "r.zip").st_uid, 0u);
}

TEST_F(PlacementTest, CallerReportsFolderIsTheCallersOwn) {
  Result<Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  CallerConnection conn(temp_.path(), *other);
  const stdfs::path data_root = temp_.path() / "data";
  stdfs::create_directories(data_root);
  ::chmod(data_root.c_str(), 0711);
  Result<stdfs::path> dir = callerReportsDir(conn.Caller(), data_root);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(Stat(*dir).st_uid, other->uid);
  // The caller, the system account and the administrators (gid 0) only.
  EXPECT_EQ(Stat(*dir).st_mode & 0007, 0u);
  EXPECT_EQ(Stat(*dir).st_gid, 0u);
  EXPECT_EQ(Stat(data_root / "reports").st_uid, 0u);
  Result<SafeReportFile> made = createSafeReportFile(conn.Caller(), *dir, "r.zip", NoOwner());
  ASSERT_TRUE(made) << made.error().Text();
  // A folder of that name that is not the caller's is refused.
  ASSERT_EQ(::chown(dir->c_str(), 0, 0), 0);
  EXPECT_FALSE(callerReportsDir(conn.Caller(), data_root));
}

TEST(ResolveDownloadsDir, SourcesInOrder) {
  platform::testing::ScopedMachineRoot root;
  const std::string sid = platform::SidForUid(4321).ToString();
  ReportCaller caller;
  vantora::testing::ScopedEnv profile("USERPROFILE", "C:\\Windows\\System32\\config\\systemprofile");
  // No source at all for an unknown account when this process is the system's.
  EXPECT_FALSE(resolveDownloadsDir(caller, sid));

  // The shell folder value expands to the service's own system profile: refused; the profile
  // list gives the folder instead.
  Result<platform::RegCreated> shell = platform::CreateKey(
      platform::Hive::kUsers,
      sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(platform::SetValue(shell->key, "{374DE290-123F-4565-9164-39C4925E467B}",
                                 platform::RegValue::ExpandSz("%USERPROFILE%\\Downloads")));
  Result<platform::RegCreated> list = platform::CreateKey(
      platform::Hive::kLocalMachine,
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid);
  ASSERT_TRUE(list);
  ASSERT_TRUE(platform::SetValue(list->key, "ProfileImagePath",
                                 platform::RegValue::ExpandSz("/home/someone")));
  Result<stdfs::path> dir = resolveDownloadsDir(caller, sid);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, "/home/someone/Downloads");

  caller.downloads_override = "/srv/test-downloads/./x/..";
  EXPECT_EQ(resolveDownloadsDir(caller, sid).value(), "/srv/test-downloads/");
}

TEST(IsSystemProfile, Table) {
  EXPECT_TRUE(isSystemProfile("C:\\Windows\\System32\\config\\systemprofile\\Downloads"));
  EXPECT_TRUE(isSystemProfile("c:\\windows\\system32"));
  EXPECT_FALSE(isSystemProfile("C:\\Users\\anna\\Downloads"));
}

}  // namespace
}  // namespace vantora::vuru
