/*
 * Checks when a process may take its machine root from `SystemRoot`, using real folders with
 * different owners and modes. Each case starts with the machine root variable unset, calls the
 * adoption and then looks at the variable or at MachineRoot.
 */
#include "client/runtime/platform/machine/machine_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;
using vantora::testing::ScopedEnv;

// The machine root a program started with the minimal system environment takes from its
// Windows folder: only a real folder of its own account that nobody else may write.
TEST(AdoptMachineRootTest, TakesOnlyAFolderOfItsOwnFromTheWindowsFolder) {
  // Only root can give a folder to another account, as the chown below does.
  VANTORA_REQUIRE_ROOT();
  fs::TestTempDir dir;
  const stdfs::path own = dir / "own";
  const stdfs::path open = dir / "open";
  const stdfs::path foreign = dir / "foreign";
  const stdfs::path link = dir / "link";
  for (const stdfs::path& p : {own, open, foreign}) stdfs::create_directories(p / "tools");
  // chmod ignores the umask, so the modes are exact whatever the test was started with.
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  stdfs::create_directory_symlink(own, link);

  struct Case {
    const char* name;
    std::optional<std::string> system_root;
    bool adopted;
  };
  // Each refused row breaks one rule. The link row leads to the acceptable `own` folder, so only
  // the link itself can be the reason.
  const Case cases[] = {
      {"own folder", (own / "tools").string(), true},
      {"no SystemRoot", std::nullopt, false},
      {"relative", "own/tools", false},
      {"not clean", (own / "x" / ".." / "tools").string(), false},
      {"not the Windows folder", (own / "bin").string(), false},
      {"written by others", (open / "tools").string(), false},
      {"another account's", (foreign / "tools").string(), false},
      {"through a link", (link / "tools").string(), false},
      {"the file system root", "/tools", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adoption sets this variable, so it is unset anew for each case; a value left by the first
    // row would make the later ones refuse for the wrong reason.
    ScopedEnv machine(kMachineRootEnv, std::nullopt);
    ScopedEnv system_root("SystemRoot", c.system_root);
    EXPECT_EQ(AdoptMachineRootOfSystemRoot(), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(MachineRoot(), own);
    } else {
      EXPECT_EQ(std::getenv(kMachineRootEnv), nullptr);
    }
  }

  // A machine root that is set stays as it is.
  ScopedEnv machine(kMachineRootEnv, open.string());
  // This value was adopted in the first case, so only the variable already being set can cause the
  // refusal.
  ScopedEnv system_root("SystemRoot", (own / "tools").string());
  EXPECT_FALSE(AdoptMachineRootOfSystemRoot());
  EXPECT_EQ(MachineRoot(), open);
}

}  // namespace
}  // namespace vantora::platform
