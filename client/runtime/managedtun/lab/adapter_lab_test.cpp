// The sweep of the work folders killed lab runs leave in the temporary folder: only a folder of
// the lab's name, the caller's own and private, whose lease is still there and held by no run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/lab/adapter_lab.h"
#include "client/runtime/platform/filesec/byte_lock.h"

namespace vantora::managedtun::lab {
namespace {

namespace stdfs = std::filesystem;

class LabSweepTest : public ::testing::Test {
 protected:
  // A work folder as a run makes it (owner-only), with its lease unless `leased` is false.
  stdfs::path Work(const std::string& suffix, bool leased = true) {
    const stdfs::path work = temp_ / (std::string(kLabWorkPrefix) + suffix);
    stdfs::create_directory(work);
    stdfs::permissions(work, stdfs::perms::owner_all);
    if (leased) std::ofstream(work / std::string(kLabLeaseName)) << "";
    return work;
  }

  fs::TestTempDir temp_;
  fs::TestTempDir elsewhere_;
};

TEST_F(LabSweepTest, RemovesOnlyTheFoldersOfRunsThatNoLongerHoldTheirLease) {
  // Killed: the engine's private folder inside, and links out of the folder that must not be
  // followed.
  const stdfs::path killed = Work("Kd0a1B");
  const stdfs::path engine_dir = killed / ("engine-" + std::string(32, 'a'));
  stdfs::create_directory(engine_dir);
  std::ofstream(engine_dir / "config.yaml") << "tun";
  std::ofstream(elsewhere_ / "kept") << "kept";
  stdfs::create_symlink(elsewhere_ / "kept", engine_dir / "to-file");
  stdfs::create_directory_symlink(elsewhere_.path(), killed / "to-folder");

  // Live: a run holds its lease.
  const stdfs::path live = Work("Lv2c3D");
  Result<platform::ByteLock> held = platform::LockByte0Exclusive(live / std::string(kLabLeaseName));
  ASSERT_TRUE(held) << held.error().Text();

  struct Kept {
    const char* what;
    stdfs::path path;
  } const kept[] = {
      {"a run that has not made its lease yet", Work("Nw4e5F", /*leased=*/false)},
      {"a lab name that is a link to a leased folder",
       [&] {
         const stdfs::path target = elsewhere_ / "work";
         stdfs::create_directory(target);
         std::ofstream(target / std::string(kLabLeaseName)) << "";
         stdfs::create_directory_symlink(target, temp_ / (std::string(kLabWorkPrefix) + "Lk6g7H"));
         return temp_ / (std::string(kLabWorkPrefix) + "Lk6g7H");
       }()},
      {"a folder others can read",
       [&] {
         const stdfs::path open = Work("Op8i9J");
         stdfs::permissions(open, stdfs::perms(0755));
         return open;
       }()},
      {"another name", [&] {
         const stdfs::path other = temp_ / "vantora-other-Kd0a1B";
         stdfs::create_directory(other);
         stdfs::permissions(other, stdfs::perms::owner_all);
         std::ofstream(other / std::string(kLabLeaseName)) << "";
         return other;
       }()},
      {"a longer name", Work("Kd0a1Bx")},
      {"the live run", live},
  };

  EXPECT_EQ(SweepKilledLabFolders(temp_.path()), 1);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(killed)));
  EXPECT_EQ(fs::TestTempDir::Read(elsewhere_ / "kept"), "kept");
  EXPECT_TRUE(stdfs::exists(elsewhere_ / "work" / std::string(kLabLeaseName)));
  for (const Kept& k : kept) {
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(k.path))) << k.what;
  }

  // Once the live run is gone, its folder goes with the next sweep; nothing else does.
  held->Release();
  EXPECT_EQ(SweepKilledLabFolders(temp_.path()), 1);
  EXPECT_FALSE(stdfs::exists(live));
  EXPECT_EQ(SweepKilledLabFolders(temp_.path()), 0);
  EXPECT_EQ(SweepKilledLabFolders(temp_ / "missing"), 0);
}

}  // namespace
}  // namespace vantora::managedtun::lab
