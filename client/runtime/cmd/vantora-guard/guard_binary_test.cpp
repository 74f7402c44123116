// The built vantora-guard run as an administrator runs it, each time in a fresh machine root and
// data folder and in a process namespace of its own, so host processes of other tests running
// beside it are not seen as a running host.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/guard/guard_test_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/coordinator/test_support.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/scm/service_table.h"
#include "testing/support/root.h"

namespace vantora::guardtool {
namespace {

namespace fsys = std::filesystem;
using networkhost::crashguard::testing::GoodRecord;
using platform::machine_test::ProgramResult;
using testing::GuardMachine;

// Joined with an equals sign so that flag and phrase travel as a single argument.
const std::string kConfirm =
    "-confirmation=" + std::string(networkhost::crashguard::kReleaseConfirmation);

// The first element of `argv` is the name unshare sees as its own; its options and the guard's
// path follow, then the flags. `--fork` is needed because a new process namespace applies only to
// children, and `--mount-proc` makes /proc show that namespace. unshare passes on the exit code of
// the forked program, so `exit_code` is the guard's own.
ProgramResult Guard(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc",
                                   VANTORA_GUARD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::machine_test::RunProgram("/usr/bin/unshare", argv);
}

// Builds the complete expected report line. Tests compare it as a string, so the member order, the
// members left out and the closing newline are all part of what is checked.
std::string Line(const std::string& members) {
  return R"({"schema":1,"scope":"offline_crash_guard",)" + members + "}\n";
}

// GoogleTest builds a new fixture for each test, so `machine_` is set up anew and no guard or
// journal carries over from one test to the next.
class GuardBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }

  // Puts both halves of a healthy guard in place: the firewall objects and the journal that claims
  // them, from the same record. Tests that need a mismatch between the two call just one of these.
  void GuardWithJournal() {
    GuardMachine::InstallGuard(GoodRecord());
    machine_.WriteGuardJournal(GoodRecord());
  }

  GuardMachine machine_;
};

// These command lines end in the flag parser, before a report exists. `-mode=status --arm` shows
// that a valid flag in front does not rescue an unknown one. Help exits with 0 but still writes
// its text to standard error, so a reader of standard output never has to tell usage text from a
// report.
TEST_F(GuardBinaryTest, UsageErrorsPrintNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  for (const Case& c : {Case{{"-bogus"}, 2}, Case{{"-mode=status", "--arm"}, 2}, Case{{"-mode"}, 2},
                        Case{{"-recover-network=maybe"}, 2}, Case{{"-help"}, 0}}) {
    SCOPED_TRACE(c.args.front());
    const ProgramResult result = Guard(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("explicit owned network reconciliation before release"),
              std::string::npos);
  }
}

// The parser accepts `arm` as free text, so the refusal comes from the run itself. A complete
// guard and its journal are in place, yet the report says no journal and zero candidates, which
// shows that the mode is checked before either is looked at.
TEST_F(GuardBinaryTest, ArmModeIsRefusedBeforeAnyAccess) {
  GuardWithJournal();
  const ProgramResult result = Guard({"-mode=arm", kConfirm});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, Line(R"("mode":"arm","journalPresent":false,"candidates":0,)"
                             R"("released":false,"blocker":"invalid_mode")"));
  EXPECT_EQ(result.err, "");
  // The lock file would be left behind had the run got as far as claiming network ownership.
  EXPECT_FALSE(fsys::exists(machine_.data() / "network.owner.lock"));
}

TEST_F(GuardBinaryTest, StatusWithoutJournalOrProviderIsClear) {
  // With no arguments the mode falls back to `status`. The clean report has neither an `inventory`
  // nor a `blocker` member; both are left out, not written empty.
  const ProgramResult result = Guard({});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            Line(R"("mode":"status","journalPresent":false,"candidates":0,"released":false)"));
}

TEST_F(GuardBinaryTest, MissingDataFolderIsNeverCreated) {
  // std::filesystem::remove deletes a folder only when it is empty and throws otherwise, so this
  // must run before any journal is written.
  fsys::remove(machine_.data());
  ProgramResult result = Guard({"-mode=status"});
  EXPECT_EQ(result.exit_code, 0);
  // Status can answer without the folder, but a release needs network ownership and stops there.
  // It must not create the folder to get it, as the last check confirms.
  result = Guard({"-mode=release", kConfirm});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, Line(R"("mode":"release","journalPresent":false,"candidates":0,)"
                             R"("released":false,"blocker":"network_owner_busy_or_unavailable")"));
  EXPECT_FALSE(fsys::exists(machine_.data()));
}

TEST_F(GuardBinaryTest, OrphanProviderNeedsInvestigation) {
  // Installs the firewall objects without a journal, so one candidate is found that no record
  // claims; status reports this as a failure.
  GuardMachine::InstallGuard(GoodRecord());
  const ProgramResult result = Guard({"-mode", "status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            Line(R"("mode":"status","journalPresent":false,"candidates":1,)"
                 R"("released":false,"blocker":"orphan_guard_requires_investigation")"));
}

TEST_F(GuardBinaryTest, FullReleaseRemovesGuardAndJournal) {
  GuardWithJournal();
  // One guard consists of six objects here, while the report counts it as one candidate. Checking
  // the six first keeps the zero below from passing on a guard that was never installed.
  ASSERT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);
  const ProgramResult result = Guard({"--mode=release", kConfirm});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // `candidates` is still 1 although the inventory is `absent`: the count is what was found before
  // the release, the inventory and `journalPresent` describe the state after it.
  EXPECT_EQ(result.out, Line(R"("mode":"release","journalPresent":false,"inventory":"absent",)"
                             R"("candidates":1,"released":true)"));
  EXPECT_FALSE(fsys::exists(machine_.GuardJournalPath()));
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 0u);

  // Nothing left to release now.
  const ProgramResult again = Guard({"--mode=release", kConfirm});
  // Repeating a release is a failure, not a silent success: without a journal and candidates there
  // is nothing the program could claim to have released.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, Line(R"("mode":"release","journalPresent":false,"candidates":0,)"
                            R"("released":false,"blocker":"no_owned_guard")"));
}

// A leftover route journal means the session's network changes may still be in force, so a plain
// release keeps the guard, its journal and the route journal, with all six objects in place.
TEST_F(GuardBinaryTest, PendingRouteJournalKeepsTheGuardWithoutRecovery) {
  GuardWithJournal();
  machine_.WriteRouteJournal();
  const ProgramResult result = Guard({"-mode=release", kConfirm});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, Line(R"("mode":"release","journalPresent":true,"inventory":"complete",)"
                             R"("candidates":1,"released":false,"blocker":"release_unconfirmed")"));
  EXPECT_TRUE(fsys::exists(machine_.GuardJournalPath()));
  EXPECT_TRUE(fsys::exists(machine_.data() / "network.recovery.json"));
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);
}

TEST_F(GuardBinaryTest, RecoverNetworkReconcilesBeforeTheRelease) {
  GuardWithJournal();
  machine_.WriteIPv4DNSJournal();
  const fsys::path dns_journal = machine_.data() / "network.dns.ipv4.recovery.json";
  // A DNS journal without the route journal of its session cannot be reconciled: both stay,
  // and so does the guard.
  ProgramResult result = Guard({"-mode=release", kConfirm, "-recover-network"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            Line(R"("mode":"release","journalPresent":true,"inventory":"complete","candidates":1,)"
                 R"("released":false,"blocker":"owned_network_recovery_unconfirmed")"));
  EXPECT_TRUE(fsys::exists(dns_journal));
  EXPECT_TRUE(fsys::exists(machine_.GuardJournalPath()));
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);

  // Nothing left to reconcile: the recovery is clear and the release goes through.
  fsys::remove(dns_journal);
  // The same command as before apart from the explicit `=true`, so the removed DNS journal alone
  // accounts for the different result.
  result = Guard({"-mode=release", kConfirm, "-recover-network=true"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, Line(R"("mode":"release","journalPresent":false,"inventory":"absent",)"
                             R"("candidates":1,"released":true)"));
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 0u);
}

// A crash guard whose objects are gone (a crash mid-release, or a wipe) beside the journal of an
// egress filter that was laid over it: the filter's journal holds the guard's release back until
// the recovery retires it, and nothing of either is left to keep it.
TEST_F(GuardBinaryTest, GoneGuardAndItsOverlayJournalAreGivenBack) {
  // InstallGuard is left out on purpose: both journals exist but no firewall objects do, which
  // gives inventory `absent` and zero candidates.
  machine_.WriteGuardJournal(GoodRecord());
  machine_.WriteFilterJournal(networkhost::coordinator::testing::GuardModeRecord());

  // A journal whose objects are missing is not a clear state, so status exits with 1, unlike a
  // machine that has neither.
  ProgramResult result = Guard({"-mode=status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, Line(R"("mode":"status","journalPresent":true,"inventory":"absent",)"
                             R"("candidates":0,"released":false,)"
                             R"("blocker":"guard_policy_unconfirmed")"));

  result = Guard({"-mode=release", kConfirm});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, Line(R"("mode":"release","journalPresent":true,"inventory":"absent",)"
                             R"("candidates":0,"released":false,"blocker":"release_unconfirmed")"));
  EXPECT_TRUE(fsys::exists(machine_.FilterJournalPath()));
  EXPECT_TRUE(fsys::exists(machine_.GuardJournalPath()));

  // `released` is true with zero candidates: no firewall object was left to delete, and what this
  // run retires is the two journals.
  result = Guard({"-mode=release", kConfirm, "-recover-network"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, Line(R"("mode":"release","journalPresent":false,"inventory":"absent",)"
                             R"("candidates":0,"released":true)"));
  EXPECT_FALSE(fsys::exists(machine_.FilterJournalPath()));
  EXPECT_FALSE(fsys::exists(machine_.GuardJournalPath()));
}

// While the guard is only partly there, its overlay's absence proves nothing: both journals stay.
TEST_F(GuardBinaryTest, PartlyGoneGuardKeepsItsOverlayJournal) {
  GuardWithJournal();
  machine_.WriteFilterJournal(networkhost::coordinator::testing::GuardModeRecord());
  // Removes one of the six objects, so five remain. The guard still counts as one candidate, but
  // its inventory becomes `owned_partial` instead of `absent`, and that difference is what makes
  // recovery refuse here and succeed in the test above.
  GuardMachine::DeleteGuardRule(GoodRecord(), 3);

  const ProgramResult result = Guard({"-mode=release", kConfirm, "-recover-network"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            Line(R"("mode":"release","journalPresent":true,"inventory":"owned_partial",)"
                 R"("candidates":1,"released":false,)"
                 R"("blocker":"owned_network_recovery_unconfirmed")"));
  EXPECT_TRUE(fsys::exists(machine_.FilterJournalPath()));
  EXPECT_TRUE(fsys::exists(machine_.GuardJournalPath()));
  // Still five: the refused run neither deletes the remaining objects nor puts the missing one
  // back.
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 5u);
}

// Only a fully stopped service lets the release through; the two pending states block it just as
// running does, since the service may still be using the network.
TEST_F(GuardBinaryTest, ServiceStateDecidesTheRelease) {
  struct Case {
    uint32_t state;
    const char* blocker;
  };
  for (const Case& c : {Case{platform::kServiceRunning, "service_not_confirmed_stopped"},
                        Case{platform::kServiceStopPending, "service_not_confirmed_stopped"},
                        Case{platform::kServiceStartPending, "service_not_confirmed_stopped"},
                        Case{platform::kServiceStopped, ""}}) {
    SCOPED_TRACE(c.state);
    // Each state gets a machine of its own beside the fixture's, so a guard and journal from one
    // case cannot affect the next.
    GuardMachine machine;
    GuardMachine::InstallGuard(GoodRecord());
    machine.WriteGuardJournal(GoodRecord());
    ASSERT_TRUE(platform::InstallService(platform::kVantoraServiceName, {}));
    auto table = platform::ServiceTablePath(platform::kVantoraServiceName);
    ASSERT_TRUE(table.has_value());
    ASSERT_TRUE(platform::UpdateTable(*table, [&](nlohmann::json& service) -> Status {
      // Writes the state straight into the service table, so the test needs no real service to
      // pass through the pending states.
      service["state"] = c.state;
      return OkStatus();
    }));
    const ProgramResult result = Guard({"-mode=release", kConfirm});
    const nlohmann::json report = nlohmann::json::parse(result.out);
    // A successful report has no `blocker` member, and `value` then returns the empty string,
    // which matches the stopped case.
    EXPECT_EQ(report.value("blocker", ""), c.blocker);
    EXPECT_EQ(result.exit_code, c.blocker[0] == '\0' ? 0 : 1);
    // The journal survives exactly when a blocker is named, so a blocked release leaves the record
    // needed for a later attempt.
    EXPECT_EQ(fsys::exists(machine.GuardJournalPath()), c.blocker[0] != '\0');
  }
}

TEST_F(GuardBinaryTest, HostProcessInAnyLetterCaseBlocksRelease) {
  GuardWithJournal();
  const fsys::path rows = platform::MachineRoot() / "processes.json";
  // The names vary in letter case, and the last one also lacks the `.exe` ending; all three must
  // count as the host.
  for (const char* name : {"vantora-core.exe", "VANTORA-CORE.EXE", "Vantora-Core"}) {
    SCOPED_TRACE(name);
    fs::TestTempDir::Write(rows, nlohmann::json::array({{{"pid", 4242}, {"name", name}}}).dump());
    const ProgramResult result = Guard({"-mode=release", kConfirm});
    EXPECT_EQ(result.exit_code, 1);
    // `journalPresent` is false although GuardWithJournal wrote one: the process check stops the
    // run before the journal is read.
    EXPECT_EQ(result.out,
              Line(R"("mode":"release","journalPresent":false,"candidates":0,)"
                   R"("released":false,"blocker":"host_process_not_confirmed_absent")"));
  }
  // Another image name is no host.
  fs::TestTempDir::Write(rows, R"([{"pid": 4242, "name": "vantora-core-helper.exe"}])");
  // The guard has stayed in place through the three refusals, so this run can still release it.
  // The process row keeps the same pid, so the name alone makes the difference, and a longer name
  // that merely begins like the host's does not match.
  EXPECT_EQ(Guard({"-mode=release", kConfirm}).exit_code, 0);
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 0u);
}

TEST_F(GuardBinaryTest, FirewallFailuresKeepTheGuardAndItsJournal) {
  GuardWithJournal();
  // The firewall cannot be opened: the count is unknown, the journal was read.
  ASSERT_TRUE(platform::AddFaultRule(
      networkhost::crashguard::testing::FailOn("wfp.open", "", /*nth=*/1, /*count=*/0)));
  ProgramResult result = Guard({"-mode=status"});
  EXPECT_EQ(result.exit_code, 1);
  // The report has no `inventory` member, so zero candidates cannot be mistaken for a guard
  // confirmed absent.
  EXPECT_EQ(result.out, Line(R"("mode":"status","journalPresent":true,"candidates":0,)"
                             R"("released":false,"blocker":"native_inventory_unavailable")"));

  // The retirement's deletions fail: the transaction is abandoned and the journal stays.
  ASSERT_TRUE(platform::ClearFaultRules());
  // The opening fault has to be cleared first, or the run would stop there and never reach a
  // deletion.
  ASSERT_TRUE(platform::AddFaultRule(
      networkhost::crashguard::testing::FailOn("wfp.delete", "", /*nth=*/1, /*count=*/0)));
  result = Guard({"-mode=release", kConfirm});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, Line(R"("mode":"release","journalPresent":true,"inventory":"complete",)"
                             R"("candidates":1,"released":false,"blocker":"release_unconfirmed")"));
  EXPECT_TRUE(fsys::exists(machine_.GuardJournalPath()));
  // All six objects are still there, so a failed retirement does not leave a half-removed guard
  // behind.
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);

  // The same command once the firewall works again.
  ASSERT_TRUE(platform::ClearFaultRules());
  // Succeeds without any repair in between, which shows that the failed attempt left guard and
  // journal in a state that can be released.
  result = Guard({"-mode=release", kConfirm});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(fsys::exists(machine_.GuardJournalPath()));
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 0u);
}

}  // namespace
}  // namespace vantora::guardtool
