// The wevtutil stand-in run from the system folder of a test machine.
#include <gtest/gtest.h>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/systools.h"

namespace vantora::platform {
namespace {

using machine_test::RunProgram;

// The element holds no line breaks, so the tests can compare printed output with it byte for byte,
// adding only "\r\n".
std::string Event(int id, const std::string& time, const std::string& provider = "User32") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='" +
         provider + "'/><EventID Qualifiers='32768'>" + std::to_string(id) +
         "</EventID><TimeCreated SystemTime='" + time +
         "'/><Channel>System</Channel></System></Event>";
}

const std::string kQuery = "/q:*[System[(EventID=1074 or EventID=6006)]]";

class WevtutilTest : public ::testing::Test {
 protected:
  // The tools must be installed before SystemTool can be asked for the path that the tests run.
  void SetUp() override {
    ASSERT_TRUE(InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    tool_ = *SystemTool("wevtutil.exe");
  }

  // Extra arguments go after the fixed ones, where a repeated option would override its earlier
  // value.
  machine_test::ProgramResult Query(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"wevtutil", "qe",    "System",  kQuery,
                                     "/f:xml",   "/c:10", "/rd:true"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(tool_, argv);
  }

  // GoogleTest builds a new fixture for each test, so this root exists before SetUp runs and no
  // test sees another's log.
  machine_test::TempMachineRoot root_;
  std::filesystem::path tool_;
};

TEST_F(WevtutilTest, PrintsTheNewestShutdownEventsFirst) {
  const std::string e1 = Event(6006, "2025-03-01T08:00:00.0000000Z", "EventLog");
  const std::string e2 = Event(7036, "2025-03-01T09:00:00.0000000Z", "Service Control Manager");
  const std::string e3 = Event(1074, "2025-03-01T10:00:00.5000000Z");
  const std::string e4 = Event(6006, "2025-03-01T10:00:01.0000000Z", "EventLog");
  // e4 is stored ahead of e3 although e3 is half a second older, so the expected order can come
  // only from sorting by time. The 7036 event must be dropped by the id filter.
  ASSERT_TRUE(
      WriteMachineFile(root_.path() / "eventlog/System.xml",
                       "<Events>\n" + e1 + "\n" + e2 + "\n" + e4 + "\n" + e3 + "\n</Events>\n"));
  machine_test::ProgramResult all = Query();
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, e4 + "\r\n" + e3 + "\r\n" + e1 + "\r\n");

  // The limit applies after the reversal, so two events means the newest two.
  machine_test::ProgramResult two =
      RunProgram(tool_, {"wevtutil", "qe", "System", kQuery, "/f:xml", "/c:2", "/rd:true"});
  EXPECT_EQ(two.out, e4 + "\r\n" + e3 + "\r\n");
  // Without /rd the oldest event leads, and "*" lifts the id filter.
  machine_test::ProgramResult oldest_first =
      RunProgram(tool_, {"wevtutil", "qe", "System", "/q:*", "/f:xml", "/c:1"});
  EXPECT_EQ(oldest_first.out, e1 + "\r\n");
}

TEST_F(WevtutilTest, EmptyLogAndRefusedRequests) {
  // No log has been written at this point; that counts as an empty result, not an error.
  machine_test::ProgramResult empty = Query();
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");

  struct Case {
    std::vector<std::string> argv;
    int code;
  };
  // The codes above 255 are compared by their low eight bits, as a process exit status may keep no
  // more: 15007 becomes 159 and 15001 becomes 153, while 87 is unchanged.
  const std::vector<Case> cases = {
      {{"wevtutil", "qe", "Application", kQuery}, 15007 & 0xff},
      {{"wevtutil", "qe", "System", "/q:Event[1]"}, 15001 & 0xff},
      {{"wevtutil", "qe", "System", "/f:text"}, 87},
      {{"wevtutil", "el"}, 87},
  };
  for (const Case& c : cases) {
    machine_test::ProgramResult r = RunProgram(tool_, c.argv);
    EXPECT_EQ(r.exit_code, c.code) << c.argv[1] << " " << c.argv.back();
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(WevtutilTest, InjectedToolFailure) {
  ASSERT_TRUE(AddFaultRule(FailRule("tool.wevtutil", 5)));
  machine_test::ProgramResult failed = Query();
  EXPECT_EQ(failed.exit_code, 5);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(Query().exit_code, 0);  // the rule fired once
}

}  // namespace
}  // namespace vantora::platform
