/*
 * Runs the network owner lease against real files, as root, in a temporary ProgramData/Vantora
 * tree. The tests acquire through the native operation table, then change the lock file, its
 * folders or their security and check that acquisition is refused or that Held turns false. Rival
 * holders run in this process and in others. The later tests wrap the table to count opens and
 * closes and to make single operations fail, which shows that a refused attempt closes what it
 * opened, or hands back the lease when it cannot.
 */
#include "client/runtime/networkhost/ownership/network_owner_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "client/runtime/platform/filesec/posix_security_linux.h"
#include "client/runtime/platform/filesec/sidecar_emulated.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::networkhost::ownership {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ScopedMachineRoot;
using platform::testing::ScopedTempDir;

// <temp>/ProgramData/Vantora, both root-owned and 0755, as the service host leaves them.
class OwnerLeaseTest : public ::testing::Test {
 protected:
  // Root is needed to chown files and to act as another account. Only these two folders are judged
  // for security: they are the lease's kRoot and kParent, while every folder above is an ancestor,
  // which the native table accepts whatever its mode. The temporary folder's own permissions
  // therefore do not matter.
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    program_data_ = temp_.path() / "ProgramData";
    data_ = program_data_ / "Vantora";
    lock_ = data_ / "network.owner.lock";
    ASSERT_EQ(::mkdir(program_data_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
  }

  // Each call builds a separate table, so two acquisitions share nothing but the files on disk.
  // After a failure the empty table returned here is itself refused, because acquisition demands
  // all five operations.
  NetworkOwnerFunctions Native() {
    Result<NetworkOwnerFunctions> api = nativeNetworkOwnerFunctions();
    EXPECT_TRUE(api.has_value());
    return api ? *api : NetworkOwnerFunctions{};
  }

  NetworkOwnerAcquisition Acquire() {
    return acquireNetworkOwnerWith(Context::Background(), lock_, Native());
  }

  // Acquisition fails with the lease's one code and leaves nothing behind.
  void ExpectRefused(const NetworkOwnerAcquisition& got) {
    EXPECT_FALSE(got.ok());
    // A null lease also shows that every handle was closed, since a failed close would return the
    // lease with `retained` set.
    EXPECT_EQ(got.lease, nullptr);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Text(), "network_owner_unconfirmed");
  }

  ScopedMachineRoot machine_;
  ScopedTempDir temp_;
  fsys::path program_data_;
  fsys::path data_;
  fsys::path lock_;
};

TEST_F(OwnerLeaseTest, AcquiresAnEmptyProtectedLockFileAndClosesTwice) {
  NetworkOwnerAcquisition got = Acquire();
  ASSERT_TRUE(got.ok()) << got.error->Text();
  EXPECT_TRUE(got.lease->Held());
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  // An empty file with a single link is what each verification demands, so creation has to leave
  // exactly that.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_TRUE(got.lease->Close().has_value());
  // The first Close reset the lock handle and cleared the folder list, so the second finds nothing
  // to close and succeeds.
  EXPECT_TRUE(got.lease->Close().has_value());
  EXPECT_FALSE(got.lease->Held());
  // The file stays, and a new holder takes it again.
  EXPECT_TRUE(fsys::exists(lock_));
  NetworkOwnerAcquisition again = Acquire();
  EXPECT_TRUE(again.ok());
}

TEST_F(OwnerLeaseTest, SecondAcquisitionInThisProcessFailsAtOnce) {
  NetworkOwnerAcquisition first = Acquire();
  ASSERT_TRUE(first.ok());
  // The two attempts use different tables, so the refusal comes from the lock on the file itself.
  ExpectRefused(Acquire());
  // Giving up the second attempt must not disturb the lock that the first one holds.
  EXPECT_TRUE(first.lease->Held());
}

TEST_F(OwnerLeaseTest, AnotherProcessHoldingTheLeaseFailsUsAtOnce) {
  std::shared_ptr<NetworkOwnerLease> held_in_child;
  platform::testing::HeldAs holder(platform::testing::Account{0, 0}, [&] {
    NetworkOwnerAcquisition got = Acquire();
    // Copied out of the callback so that the lease lives on after it returns; otherwise the
    // destructor of `got` would close it at once and the child would hold nothing.
    held_in_child = got.lease;
    return got.ok() ? 0 : 1;
  });
  ASSERT_TRUE(holder.Ready());
  ExpectRefused(Acquire());
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_TRUE(Acquire().ok());
}

TEST_F(OwnerLeaseTest, AnotherProcessFailsWhileWeHoldIt) {
  NetworkOwnerAcquisition first = Acquire();
  ASSERT_TRUE(first.ok());
  // The result serves as the child's exit code: 0 when it was refused with the expected error, 1
  // otherwise.
  auto child_fails = [&] {
    NetworkOwnerAcquisition got = Acquire();
    return !got.ok() && got.error->Text() == "network_owner_unconfirmed" ? 0 : 1;
  };
  // Generous limit: the child must fail at once, not wait for the lock.
  EXPECT_EQ(platform::testing::RunWithin(30s, child_fails), 0);
  ASSERT_TRUE(first.lease->Close().has_value());
  EXPECT_EQ(platform::testing::RunWithin(30s, [&] { return Acquire().ok() ? 0 : 1; }), 0);
}

// Each change breaks one fact that verification reads afresh: the size goes from 0 to 1, or the
// link count from 1 to 2.
TEST_F(OwnerLeaseTest, ChangedLockFileIsNotHeld) {
  struct Case {
    const char* name;
    std::function<void(const fsys::path& lock)> change;
  };
  const Case cases[] = {
      {"one byte", [](const fsys::path& lock) { std::ofstream(lock, std::ios::app) << 'x'; }},
      {"second hard link",
       [](const fsys::path& lock) {
         fsys::create_hard_link(lock, lock.parent_path() / "second-name");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names must go, so that the next acquisition creates a new file with one link and the
    // hard link can be made again. Removing a missing file is no error.
    fsys::remove(lock_);
    fsys::remove(data_ / "second-name");
    NetworkOwnerAcquisition got = Acquire();
    ASSERT_TRUE(got.ok());
    c.change(lock_);
    EXPECT_FALSE(got.lease->Held());
    bool ran = false;
    // Pinned verifies before it calls the work, so the work must not have run at all.
    Status pinned = got.lease->Pinned([&] {
      ran = true;
      return OkStatus();
    });
    EXPECT_FALSE(pinned.has_value());
    EXPECT_FALSE(ran);
    // Close does not verify ownership, so a lease that is no longer held can still be closed
    // cleanly.
    ASSERT_TRUE(got.lease->Close().has_value());
    // The lease never repairs the file: every later acquisition fails.
    ExpectRefused(Acquire());
  }
}

// The lease sets its descriptor only on a file it creates itself. A file already there is opened
// as it is and has to pass the checks unaided.
TEST_F(OwnerLeaseTest, PlantedLockFilesAreRefused) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  struct Case {
    const char* name;
    std::function<void(const fsys::path& lock)> plant;
  };
  const Case cases[] = {
      // Made by root but without the protected DACL the lease creates it with.
      {"unprotected", [](const fsys::path& lock) { std::ofstream{lock}; }},
      {"owned by another account",
       [&](const fsys::path& lock) {
         // Braces make this a temporary that creates the empty file and closes it; with
         // parentheses the statement would declare a new variable called `lock`.
         std::ofstream{lock};
         ASSERT_EQ(::chown(lock.c_str(), other->uid, other->gid), 0);
       }},
      {"symbolic link",
       [&](const fsys::path& lock) { fsys::create_symlink(temp_.path() / "elsewhere", lock); }},
      // Never blocks the open.
      {"pipe", [](const fsys::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a symbolic link itself and not what it points to, so the link case is cleared like
    // the others.
    fsys::remove(lock_);
    c.plant(lock_);
    // The exit code is reversed here: 0 means refused. The time limit turns an open that blocks on
    // the pipe into a failure instead of a hang.
    EXPECT_EQ(platform::testing::RunWithin(30s, [&] { return Acquire().ok() ? 1 : 0; }), 0);
  }
}

TEST_F(OwnerLeaseTest, ForgedProtectionRecordIsNotBelieved) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value());
  // Root's lock file without the protected DACL, and another account's record claiming it.
  std::ofstream{lock_};
  ASSERT_EQ(::chmod(lock_.c_str(), 0660), 0);
  // Opened only to read the identity that the record is filed under and the POSIX state it quotes.
  // It takes no lock, so the acquisitions below are free to take theirs.
  Result<platform::FileHandle> file = platform::OpenNoFollow(lock_, platform::OpenOptions{});
  ASSERT_TRUE(file.has_value());
  Result<platform::FileInfo> info = platform::Info(*file);
  Result<platform::PosixSecurity> posix = platform::ReadPosixSecurity(file->fd());
  ASSERT_TRUE(info.has_value() && posix.has_value());
  // The P in the descriptor is the protected flag, the one part of the lock file's judgement taken
  // from the record; owner and rights come from what POSIX enforces.
  const platform::SidecarRecord forged{"O:SYG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", posix->ToText()};
  // The write itself must succeed, otherwise the refusal below would prove nothing about who wrote
  // the record.
  EXPECT_EQ(platform::testing::RunAs(
                *other, [&] { return platform::WriteSidecar(info->id, 0, forged) ? 0 : 1; }),
            0);
  ExpectRefused(Acquire());
  // The same record written by root is believed: the refusal came from who wrote it.
  ASSERT_TRUE(platform::WriteSidecar(info->id, 0, forged).has_value());
  EXPECT_TRUE(Acquire().ok());
}

TEST_F(OwnerLeaseTest, LinkedFoldersFailAcquisition) {
  const fsys::path real = temp_.path() / "real";
  // As a plain folder this one would pass the checks, so only the link can be the reason for the
  // refusal.
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  // The data folder as a link to a trusted folder.
  fsys::remove(data_);
  fsys::create_directory_symlink(real, data_);
  ExpectRefused(Acquire());
  // A folder above it as a link.
  fsys::remove(data_);
  // Gives the path through the linked ProgramData a real data folder at its end, so that the
  // refusal is not for a missing folder.
  ASSERT_EQ(::mkdir((real / "Vantora").c_str(), 0755), 0);
  fsys::remove(program_data_);
  fsys::create_directory_symlink(real, program_data_);
  ExpectRefused(Acquire());
}

// A write bit on a folder grants the right to add names and, without the sticky bit, also to
// remove other accounts' names. In ProgramData 01777 gives only the first and is accepted, while
// 0777 gives both and is refused; in the data folder adding names is already too much.
TEST_F(OwnerLeaseTest, FolderSecurityAsPosixGrantsIt) {
  struct Case {
    const char* name;
    mode_t program_data;
    mode_t data;
    bool acquired;
  };
  const Case cases[] = {
      {"others may add files to the data folder", 0755, 0757, false},
      {"its group (not root's) may write", 0755, 0775, false},
      // Anyone may make a folder of their own in a sticky ProgramData, but remove nobody's.
      {"sticky ProgramData open to all", 01777, 0755, true},
      {"ProgramData open to all, not sticky", 0777, 0755, false},
  };
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // chmod sets the mode exactly, whereas the mode given to mkdir is cut down by the umask.
    ASSERT_EQ(::chmod(program_data_.c_str(), c.program_data), 0);
    ASSERT_EQ(::chmod(data_.c_str(), c.data), 0);
    // The group changes only when it may write: 0775 & 0020 is 0020, so the folder goes to the
    // other account's group, while 0757 & 0020 is 0 and the group stays root's.
    ASSERT_EQ(::chown(data_.c_str(), 0, (c.data & 0020) ? other->gid : 0), 0);
    // Destroyed at the end of each pass, which frees the lock; a lease kept from the sticky case
    // would otherwise refuse the next one by itself.
    NetworkOwnerAcquisition got = Acquire();
    EXPECT_EQ(got.ok(), c.acquired);
  }
}

TEST_F(OwnerLeaseTest, InheritedOnlyEntriesDoNotCount) {
  // A default entry reaches only new children; the same grant on the folder itself does count.
  acl_t inherited = acl_from_text("u::rwx,g::r-x,o::rwx");
  ASSERT_NE(inherited, nullptr);
  ASSERT_EQ(acl_set_file(data_.c_str(), ACL_TYPE_DEFAULT, inherited), 0);
  acl_free(inherited);
  // The temporary lease closes at the end of this statement, so the refusal further down cannot
  // come from a lock still held.
  EXPECT_TRUE(Acquire().ok());

  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value());
  // The mask caps what a named entry really grants, so m::rwx is needed for the other account's
  // rwx to take full effect.
  const std::string named = "u::rwx,u:" + std::to_string(other->uid) + ":rwx,g::r-x,m::rwx,o::r-x";
  acl_t access = acl_from_text(named.c_str());
  ASSERT_NE(access, nullptr);
  ASSERT_EQ(acl_set_file(data_.c_str(), ACL_TYPE_ACCESS, access), 0);
  acl_free(access);
  ExpectRefused(Acquire());
}

TEST_F(OwnerLeaseTest, ReplacedDataFolderIsNotHeld) {
  NetworkOwnerAcquisition got = Acquire();
  ASSERT_TRUE(got.ok());
  // Moved aside and a look-alike put in its place, lock file and all.
  fsys::rename(data_, temp_.path() / "moved");
  ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
  // The held handle still refers to the moved folder while the path now leads to the new one, so
  // the two identities differ.
  EXPECT_FALSE(got.lease->Held());
  fsys::remove_all(data_);
  fsys::rename(temp_.path() / "moved", data_);
  // A failed check is not remembered: Held verifies from scratch, so it passes again once the
  // original folder is back at its path.
  EXPECT_TRUE(got.lease->Held());
}

TEST_F(OwnerLeaseTest, PinnedSectionRefusesWorkThatLosesOwnership) {
  NetworkOwnerAcquisition got = Acquire();
  ASSERT_TRUE(got.ok());
  int runs = 0;
  EXPECT_TRUE(got.lease
                  ->Pinned([&] {
                    ++runs;
                    return OkStatus();
                  })
                  .has_value());
  // The file is still good at the first check, so the work runs and returns success; the second
  // check then finds one byte in the file and its error replaces that result. Work runs under the
  // lease's mutex, so it must not call Held, Close or Pinned on the same lease.
  Status spoiled = got.lease->Pinned(
      [&] {
        ++runs;
        std::ofstream(lock_, std::ios::app) << 'x';
        return OkStatus();
      },
      /*verify_after=*/true);
  ASSERT_FALSE(spoiled.has_value());
  EXPECT_TRUE(spoiled.error().Is(errNetworkOwner));
  EXPECT_EQ(runs, 2);
}

TEST_F(OwnerLeaseTest, KnownFolderAcquisition) {
  // Points the known folder lookup at the test tree; the path comparison below confirms that the
  // lease landed there.
  vantora::testing::ScopedEnv env("ProgramData", program_data_.string());
  NetworkOwnerAcquisition got = AcquireNetworkOwnerLeaseContext(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.lease->path(), lock_);
  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  // An ended context is refused before the known folder is even looked up.
  ExpectRefused(AcquireNetworkOwnerLeaseContext(ended.ctx));
}

// A table that counts what it opens and closes, around the native one.
struct CountingTable {
  // `opened` and `closed` count successes and `close_calls` counts attempts, so equal `opened` and
  // `closed` mean that nothing was left open.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> close_calls{0};
  std::function<void(int opened)> after_open;
  std::function<bool()> fail_close;

  // The wrapped operations point back to this object, so it must outlive every lease that uses
  // them; the tests declare it before the lease for that reason. The native table is captured by
  // value, which keeps its handle table alive.
  NetworkOwnerFunctions Wrap(NetworkOwnerFunctions native) {
    NetworkOwnerFunctions api = native;
    api.open = [this, native](NetworkOwnerHandle parent, const fsys::path& path, bool folder) {
      Result<NetworkOwnerHandle> handle = native.open(parent, path, folder);
      if (handle) ++opened;
      // Receives the running total, and is also called after a failed open, when the total has not
      // moved.
      if (after_open) after_open(opened);
      return handle;
    };
    api.close = [this, native](NetworkOwnerHandle handle) -> Status {
      ++close_calls;
      // Fails without reaching the native close, so the handle really does stay open in the native
      // table.
      if (fail_close && fail_close()) return Error("close failed");
      Status result = native.close(handle);
      if (result) ++closed;
      return result;
    };
    return api;
  }
};

TEST_F(OwnerLeaseTest, CancelledDuringAcquisitionClosesWhatWasOpened) {
  CountingTable table;
  auto scope = WithCancel(Context::Background());
  table.after_open = [&](int opened) {
    // Opens start at the volume root, so the second is the first folder below it. That folder
    // still gets its checks, then the context is found ended and both handles are closed, long
    // before the lock file could be created.
    if (opened == 2) scope.cancel.Cancel();
  };
  NetworkOwnerAcquisition got = acquireNetworkOwnerWith(scope.ctx, lock_, table.Wrap(Native()));
  ExpectRefused(got);
  EXPECT_EQ(table.opened, 2);
  EXPECT_EQ(table.closed, 2);
  EXPECT_FALSE(fsys::exists(lock_));
}

TEST_F(OwnerLeaseTest, FailedCloseIsNotRetried) {
  CountingTable table;
  bool fail = false;
  table.fail_close = [&] { return fail; };
  NetworkOwnerAcquisition got =
      acquireNetworkOwnerWith(Context::Background(), lock_, table.Wrap(Native()));
  ASSERT_TRUE(got.ok());
  // Failure is switched on only after the acquisition, so the lease starts out complete.
  fail = true;
  EXPECT_FALSE(got.lease->Close().has_value());
  // Close begins with the lock file and stops at the first failure, so the folder handles are not
  // even tried.
  EXPECT_EQ(table.close_calls, 1);
  fail = false;
  // The operation would work again now, but the lease remembers the uncertain close and returns
  // its error without calling it; the count stays at 1.
  Status again = got.lease->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(errNetworkOwner));
  EXPECT_EQ(table.close_calls, 1);
  EXPECT_FALSE(got.lease->Held());
}

TEST_F(OwnerLeaseTest, FailedAcquisitionThatCannotCloseKeepsTheLease) {
  CountingTable table;
  table.fail_close = [] { return true; };
  NetworkOwnerFunctions api = table.Wrap(Native());
  api.trusted = [](NetworkOwnerHandle, NetworkOwnerTrustKind kind) {
    // kRoot is the data folder, the last one checked, so the attempt already holds handles on all
    // the folders when it is refused, and none of them can be closed.
    return kind != NetworkOwnerTrustKind::kRoot;
  };
  NetworkOwnerAcquisition got = acquireNetworkOwnerWith(Context::Background(), lock_, api);
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(got.retained);
  ASSERT_NE(got.lease, nullptr);
  EXPECT_TRUE(got.error->Is(errNetworkOwner));
  EXPECT_EQ(got.error->Text(), "network_owner_unconfirmed");
  EXPECT_FALSE(got.lease->Held());
}

TEST_F(OwnerLeaseTest, FaultInAnOperationIsRefusal) {
  CountingTable table;
  NetworkOwnerFunctions api = table.Wrap(Native());
  // Called first right after the volume root is opened, so one handle exists when the exception
  // arrives. It has to come back as a plain refusal with that handle closed.
  api.pathInfo = [](const fsys::path&) -> Result<NetworkOwnerFileInfo> {
    throw std::runtime_error("fault");
  };
  ExpectRefused(acquireNetworkOwnerWith(Context::Background(), lock_, api));
  EXPECT_EQ(table.opened, table.closed);
  // A missing operation is found before anything is opened.
  api.pathInfo = nullptr;
  ExpectRefused(acquireNetworkOwnerWith(Context::Background(), lock_, api));
}

TEST_F(OwnerLeaseTest, PathsAreRefusedBeforeAnythingOpens) {
  // Makes a path of 1 + 260 + 19 = 280 bytes, over the limit.
  const std::string long_tail(260, 'a');
  const fsys::path refused[] = {
      "Vantora/network.owner.lock",
      "/data:stream/network.owner.lock",
      "//server/share/Vantora/network.owner.lock",
      "/var/lib/Vantora/other.lock",
      "/var/lib/Vantora/network.owner.lock.bak",
      "/var/lib/./Vantora/network.owner.lock",
      "/var/lib//Vantora/network.owner.lock",
      "/var/lib/x/../Vantora/network.owner.lock",
      "/" + long_tail + "/network.owner.lock",
      // Directly in the volume root: could never be verified.
      "/network.owner.lock",
  };
  // Building a path does not normalise it, so the dots and doubled separators reach the rule as
  // written.
  for (const fsys::path& path : refused) {
    CountingTable table;
    ExpectRefused(acquireNetworkOwnerWith(Context::Background(), path, table.Wrap(Native())));
    EXPECT_EQ(table.opened, 0) << path;
  }
  // 259 bytes are allowed by the rule.
  const fsys::path longest = "/" + std::string(259 - 20, 'b') + "/network.owner.lock";
  EXPECT_EQ(longest.native().size(), 259u);
  EXPECT_TRUE(validNetworkOwnerLockPath(longest));
}

}  // namespace
}  // namespace vantora::networkhost::ownership
