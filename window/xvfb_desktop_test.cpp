// The test desktop the window program's X tests run on: only clients holding the X server's
// cookie get in, and nothing a test started outlives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/support/eventually.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/x_display.h"

namespace vantora::testing::xdisplay {
namespace {

using fs::TestTempDir;

TEST(TestDesktopTest, TheDisplayAdmitsOnlyClientsHoldingItsCookie) {
  TestTempDir dir;
  Xvfb server(dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  EXPECT_TRUE(XConnection(server.display(), server.cookie()).connected());
  std::string forged = server.cookie();
  forged[0] = static_cast<char>(forged[0] ^ 1);
  EXPECT_FALSE(XConnection(server.display(), forged).connected());
  EXPECT_FALSE(XConnection(server.display(), "").connected());
  EXPECT_EQ(std::filesystem::status(server.authority()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(TestDesktopTest, StoppingAChildEndsWhatItStartedToo) {
  TestTempDir dir;
  TestChild::Options options;
  // The shell leaves a grandchild behind and says where.
  options.argv = {"/bin/sh", "-c",
                  "sleep 300 & echo $! > " + (dir / "grandchild").string() + "; wait"};
  options.environment = EnvironmentWith({});
  TestChild child(options);
  ASSERT_TRUE(child.started()) << child.error();
  ASSERT_TRUE(vantora::testing::Eventually(
      [&] { return TestTempDir::Read(dir / "grandchild").ends_with("\n"); },
      std::chrono::seconds(30)));
  const pid_t grandchild = static_cast<pid_t>(std::stol(TestTempDir::Read(dir / "grandchild")));
  ASSERT_FALSE(ProcessEnded(grandchild));

  EXPECT_TRUE(child.Stop());
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(vantora::testing::Eventually([&] { return ProcessEnded(grandchild); },
                                           std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vantora::testing::xdisplay
