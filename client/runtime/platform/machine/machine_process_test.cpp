// The emulated machine shared by processes: fault counters and the developer tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::platform {
namespace {

using machine_test::RunningProgram;
using machine_test::RunProgram;

const std::filesystem::path kTool = VANTORA_MACHINE_TOOL;

// Counts matches that do not overlap, anywhere in the text, so callers include the newline in
// `line`. It must not be empty, or the search would never advance.
size_t CountLines(const std::string& text, std::string_view line) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size()) ++n;
  return n;
}

// "fail nth 2 count 1": the second call fails, whichever process makes it.
TEST(MachineProcessTest, NthCallFailsExactlyOnceAcrossProcesses) {
  machine_test::TempMachineRoot root;
  machine_test::ProgramResult added = RunProgram(
      kTool, {"vantora-machine", "fault", "fail", "test.op", "5", "nth", "2", "count", "1"});
  ASSERT_EQ(added.exit_code, 0) << added.err;

  EXPECT_FALSE(CheckFault("test.op").fail_code);  // call 1, this process
  machine_test::ProgramResult second =
      RunProgram(kTool, {"vantora-machine", "fault", "hit", "test.op"});
  EXPECT_EQ(second.out, "fail 5\n");              // call 2, another process
  EXPECT_FALSE(CheckFault("test.op").fail_code);  // call 3

  // Two processes racing through 25 calls each on a fresh rule: one failure in all.
  ASSERT_TRUE(ClearFaultRules());
  // The same rule as the tool added above: code 5, from the second call, once. Clearing first
  // drops the three calls already counted, so `seen` below starts from zero.
  ASSERT_TRUE(AddFaultRule(FailRule("test.op", 5, 2, 1)));
  // Both programs are started before either is waited for, so their calls can interleave.
  RunningProgram a(kTool, {"vantora-machine", "fault", "hit", "test.op", "times", "25"});
  RunningProgram b(kTool, {"vantora-machine", "fault", "hit", "test.op", "times", "25"});
  machine_test::ProgramResult ra = a.Wait();
  machine_test::ProgramResult rb = b.Wait();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  // Which process meets the failure depends on timing, so the outputs are counted together: 2 x 25
  // = 50 calls, 1 failure and 49 passes.
  EXPECT_EQ(CountLines(ra.out + rb.out, "fail 5\n"), 1u) << ra.out << rb.out;
  EXPECT_EQ(CountLines(ra.out + rb.out, "ok\n"), 49u);
  Result<std::vector<FaultRule>> rules = ListFaultRules();
  ASSERT_TRUE(rules && rules->size() == 1);
  // Calls go on being counted after the rule has used up its single failure.
  EXPECT_EQ((*rules)[0].seen, 50u);
  EXPECT_EQ((*rules)[0].fired, 1u);
}

// Writes a table with the tool, changes one member in a second process and reads it back both in
// this process and through the tool. The dump shows 4 without quotes, so the argument was stored
// as a number.
TEST(MachineProcessTest, ToolEditsAndDumpsTables) {
  machine_test::TempMachineRoot root;
  ASSERT_EQ(
      RunProgram(kTool, {"vantora-machine", "put", "scm/Svc.json", R"({"state": 1})"}).exit_code,
      0);
  ASSERT_EQ(RunProgram(kTool, {"vantora-machine", "set", "scm/Svc.json", "/state", "4"}).exit_code,
            0);
  EXPECT_EQ(ReadTable(root.path() / "scm/Svc.json")->value("state", 0), 4);
  machine_test::ProgramResult dump = RunProgram(kTool, {"vantora-machine", "dump", "scm/Svc.json"});
  EXPECT_EQ(dump.out, "{\n  \"state\": 4\n}\n");
  // Tables stay below the root.
  EXPECT_EQ(RunProgram(kTool, {"vantora-machine", "dump", "../etc/passwd"}).exit_code, 2);
  // An absolute path needs its own check, since joining one to the root with the path operator
  // would drop the root altogether.
  EXPECT_EQ(RunProgram(kTool, {"vantora-machine", "dump", "/etc/passwd"}).exit_code, 2);
}

// Clearing removes the machine's state, and refuses a folder that is not a machine root.
TEST(MachineProcessTest, ClearRefusesForeignFolders) {
  machine_test::TempMachineRoot root;
  ASSERT_TRUE(WriteTable(root.path() / "scm/Svc.json", {}));
  ASSERT_TRUE(WriteMachineFile(root.path() / "faults.json", "{}"));
  ASSERT_EQ(RunProgram(kTool, {"vantora-machine", "clear"}).exit_code, 0);
  // The root folder itself has to survive the clear: is_empty throws when the path does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));

  ASSERT_TRUE(WriteMachineFile(root.path() / "thesis.tex", "precious"));
  ASSERT_TRUE(WriteTable(root.path() / "scm/Svc.json", {}));
  EXPECT_EQ(RunProgram(kTool, {"vantora-machine", "clear"}).exit_code, 1);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "thesis.tex"));
  // The table is still there too, so the refusal comes before anything is removed, not halfway
  // through.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "scm/Svc.json"));
}

}  // namespace
}  // namespace vantora::platform
