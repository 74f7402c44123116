/*
 * Exercises the rules first through CheckFault and FaultPoint, then through real file operations
 * with the fault hooks installed. The tests that use a rules file work in a temporary machine
 * root, so rules and counters do not carry over between them. Each CheckFault call advances the
 * stored counters, so the order and number of calls in a test are part of what it checks.
 */
#include "client/runtime/platform/machine/faults.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/fs/atomic_replace.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/platform/machine/fs_fault_hooks.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::platform {
namespace {

// Which of the first `calls` calls fail, as a string of '.' (ok) and 'x' (failed).
std::string Pattern(std::string_view op, int calls, std::string_view subject = {}) {
  std::string out;
  // Each pass is a counted call, so a second Pattern on the same operation continues where the
  // first stopped.
  for (int i = 0; i < calls; ++i) out.push_back(CheckFault(op, subject).fail_code ? 'x' : '.');
  return out;
}

TEST(FaultsTest, NthAndCountSelectCalls) {
  struct Case {
    uint64_t nth;
    uint64_t count;
    std::string want;
  };
  // For example, {3, 2} passes calls 1 and 2, fails 3 and 4 and passes again from 5, while a count
  // of 0 never runs out.
  const Case cases[] = {
      {1, 1, "x....."}, {2, 1, ".x...."}, {3, 2, "..xx.."}, {1, 0, "xxxxxx"}, {4, 0, "...xxx"},
  };
  for (const Case& c : cases) {
    // A new root for each case; otherwise the rules of earlier cases would fire as well.
    machine_test::TempMachineRoot root;
    ASSERT_TRUE(AddFaultRule(FailRule("registry.open_key", 5, c.nth, c.count)));
    EXPECT_EQ(Pattern("registry.open_key", 6), c.want) << "nth " << c.nth << " count " << c.count;
    EXPECT_EQ(Pattern("registry.query_value", 2), "..");  // other operations are not counted
  }
}

TEST(FaultsTest, RulesCountOnlyMatchingSubjects) {
  machine_test::TempMachineRoot root;
  FaultRule rule = FailRule("registry.open_key", 5, 2, 1);
  rule.match = "software\\vantora";
  ASSERT_TRUE(AddFaultRule(rule));
  // This call does not match and must not advance the counter. If it did, the pattern below would
  // be "x.." instead of ".x.".
  EXPECT_EQ(CheckFault("registry.open_key", "HKLM\\SOFTWARE\\Other").fail_code, std::nullopt);
  EXPECT_EQ(Pattern("registry.open_key", 3, "HKLM\\SOFTWARE\\Vantora"), ".x.");
  Result<std::vector<FaultRule>> rules = ListFaultRules();
  ASSERT_TRUE(rules && rules->size() == 1);
  EXPECT_EQ((*rules)[0].seen, 3u);
  EXPECT_EQ((*rules)[0].fired, 1u);
}

TEST(FaultsTest, InjectedFailureCarriesTheChosenCode) {
  machine_test::TempMachineRoot root;
  ASSERT_TRUE(AddFaultRule(FailRule("wfp.commit", 0x80320012)));
  Status s = FaultPoint("wfp.commit", "session 1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().WinCode(), 0x80320012u);
  // 2150760466 is 0x80320012 in decimal.
  EXPECT_EQ(s.error().Text(), "wfp.commit session 1: injected failure (code 2150760466)");
  // The rule has the default count of 1 and is spent, so the same call now passes.
  EXPECT_TRUE(FaultPoint("wfp.commit", "session 1"));
}

TEST(FaultsTest, DelayMutateAndCompleteSyncAreReported) {
  machine_test::TempMachineRoot root;
  ASSERT_TRUE(AddFaultRule(DelayRule("dns.start", std::chrono::milliseconds(250))));
  // The nth of 2 keeps the patch out of the first hit, while the delay and the synchronous
  // completion fire from the first call on.
  ASSERT_TRUE(AddFaultRule(MutateRule("dns.start", 2, R"({"x": 1})")));
  ASSERT_TRUE(AddFaultRule(CompleteSyncRule("dns.start")));

  FaultHit first = CheckFault("dns.start");
  EXPECT_EQ(first.delay, std::chrono::milliseconds(250));
  EXPECT_TRUE(first.patches.empty());
  EXPECT_TRUE(first.complete_sync);
  FaultHit second = CheckFault("dns.start");
  ASSERT_EQ(second.patches.size(), 1u);
  // Compared as parsed JSON because the stored patch comes back without the space after the colon.
  EXPECT_EQ(nlohmann::json::parse(second.patches[0]), (nlohmann::json{{"x", 1}}));
}

TEST(FaultsTest, DelayEndsWithTheContext) {
  machine_test::TempMachineRoot root;
  ASSERT_TRUE(AddFaultRule(DelayRule("route.create", std::chrono::hours(1))));
  ScopedContext scoped = WithCancel(Context::Background());
  // Cancelled before the call, so the one-hour delay has to end at once with the context's error.
  scoped.cancel.Cancel();
  Status s = FaultPoint(scoped.ctx, "route.create");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
}

TEST(FaultsTest, MutationRunsBeforeTheCallAndItsFailureIsReported) {
  machine_test::TempMachineRoot root;
  ASSERT_TRUE(AddFaultRule(MutateRule("x.read", 1, R"({"n": 1})")));
  std::vector<std::string> applied;
  EXPECT_TRUE(FaultPoint("x.read", "", [&](const std::string& p) {
    applied.push_back(p);
    return OkStatus();
  }));
  EXPECT_EQ(applied.size(), 1u);

  // The first rule is spent by now, and this one counts from its own addition, so the next call
  // applies only the second patch.
  ASSERT_TRUE(AddFaultRule(MutateRule("x.read", 1, R"({"n": 2})")));
  Status s = FaultPoint("x.read", "", [](const std::string&) { return Status(Error("bad")); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is("bad"));
}

TEST(FaultsTest, NoRulesFileMeansNoFaultsAndNoFile) {
  machine_test::TempMachineRoot root;
  EXPECT_TRUE(CheckFault("fs.open", "/x").Empty());
  EXPECT_FALSE(std::filesystem::exists(FaultsPath()));
}

// In turn: cut-off JSON, rules that are not an array, a code stored as text, an unknown action,
// and a negative nth in a rule for another operation, which still fails the fs.open call.
TEST(FaultsTest, DamagedRulesFileFailsLoudly) {
  for (const char* text : {R"({"rules": [)", R"({"rules": {}})",
                           R"({"rules": [{"op": "fs.open", "action": "fail", "code": "5"}]})",
                           R"({"rules": [{"op": "fs.open", "action": "explode"}]})",
                           R"({"rules": [{"op": "x.y", "action": "fail", "nth": -1}]})"}) {
    machine_test::TempMachineRoot root;
    ASSERT_TRUE(WriteMachineFile(FaultsPath(), text));
    EXPECT_EQ(CheckFault("fs.open").fail_code, 1359u) << text;
  }
}

TEST(FaultsTest, BadRulesAreRefused) {
  machine_test::TempMachineRoot root;
  EXPECT_FALSE(AddFaultRule(FailRule("", 5)));
  EXPECT_FALSE(AddFaultRule(FailRule("fs.open", 5, 0)));
  EXPECT_FALSE(AddFaultRule(MutateRule("fs.open", 1, "{")));
  // A refused rule leaves nothing behind in the table.
  EXPECT_TRUE(ListFaultRules()->empty());
}

TEST(FaultsTest, ClearByOperation) {
  machine_test::TempMachineRoot root;
  ASSERT_TRUE(AddFaultRule(FailRule("a.b", 5)));
  ASSERT_TRUE(AddFaultRule(FailRule("c.d", 5)));
  ASSERT_TRUE(ClearFaultRules("a.b"));
  ASSERT_EQ(ListFaultRules()->size(), 1u);
  EXPECT_EQ((*ListFaultRules())[0].op, "c.d");
  ASSERT_TRUE(ClearFaultRules());
  EXPECT_TRUE(ListFaultRules()->empty());
}

class FsHooksTest : public ::testing::Test {
 protected:
  // Declared before the hooks so that it is built first and destroyed last; the override is gone
  // before the root is.
  machine_test::TempMachineRoot root_;
  fs::ScopedFileOpsOverride hooks_{WithFsFaultHooks(fs::Ops())};
};

// Honest file operations fail on demand: the atomic replacement retries a rename that fails
// with a sharing violation and succeeds once the rule is spent.
TEST_F(FsHooksTest, RenameFailsWithTheChosenCodeAndReplaceRetries) {
  const auto dir = root_.path() / "data";
  ASSERT_TRUE(EnsureMachineFolder(dir));
  ASSERT_TRUE(WriteMachineFile(dir / "target", "old"));
  ASSERT_TRUE(WriteMachineFile(dir / "temp", "new"));

  // Two renames fail with code 32 and the third goes through, which is why the rule has fired
  // exactly twice afterwards.
  FaultRule rule = FailRule(std::string(fs::kOpRenameReplace), 32, 1, 2);
  rule.match = (dir / "target").native();
  ASSERT_TRUE(AddFaultRule(rule));
  ASSERT_TRUE(fs::AtomicReplace(Context::Background(), dir / "temp", dir / "target"));
  EXPECT_EQ(*ReadMachineFile(dir / "target"), "new");
  EXPECT_EQ((*ListFaultRules())[0].fired, 2u);

  ASSERT_TRUE(AddFaultRule(FailRule(std::string(fs::kOpRenameReplace), 5)));
  ASSERT_TRUE(WriteMachineFile(dir / "temp", "newer"));
  // Calls the hooked operation directly, without the retries of AtomicReplace, so the injected
  // code arrives unchanged and the target keeps its content.
  Status s = fs::Ops().rename_replace(dir / "temp", dir / "target");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().WinCode(), 5u);
  EXPECT_EQ(*ReadMachineFile(dir / "target"), "new");
}

// A file that grows between two reads.
TEST_F(FsHooksTest, MutationChangesAFileBeforeTheCall) {
  const auto file = root_.path() / "journal";
  ASSERT_TRUE(WriteMachineFile(file, "abc"));
  nlohmann::json patch = {{"append", {{"path", file.native()}, {"text", "def"}}}};
  // The rule waits for the second open: the first read sees "abc", and the text is appended just
  // before the second read opens the file.
  ASSERT_TRUE(AddFaultRule(MutateRule(std::string(fs::kOpOpen), 2, patch.dump())));
  EXPECT_EQ(fs::ReadCapped(file, 100)->data, "abc");
  EXPECT_EQ(fs::ReadCapped(file, 100)->data, "abcdef");
}

TEST(FsPatchTest, RefusesRelativePathsAndUnknownOperations) {
  EXPECT_FALSE(ApplyFsPatch(R"({"remove": "relative"})"));
  EXPECT_FALSE(ApplyFsPatch(R"({"explode": "/x"})"));
  // A patch with two operations, the second with an empty body, is refused too.
  EXPECT_FALSE(ApplyFsPatch(R"({"remove": "/a", "write": {}})"));
}

}  // namespace
}  // namespace vantora::platform
