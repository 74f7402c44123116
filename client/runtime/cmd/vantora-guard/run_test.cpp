/*
 * Drives whole passes through runWith on an emulated machine and checks four things: the report,
 * the returned error, which steps ran and what is left on the machine. Tests plant a guard, its
 * journal or both, then run a mode. The fixture scripts the service, process and recovery answers,
 * while the owner lease, the journals and the filter store go through the real code. That lets a
 * test tell a refusal that changed nothing from one that came too late.
 */
#include "client/runtime/cmd/vantora-guard/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "testing/guard/guard_test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::guardtool {
namespace {

namespace fsys = std::filesystem;
namespace crashguard = networkhost::crashguard;
namespace ownership = networkhost::ownership;
using crashguard::testing::GoodRecord;
using testing::GuardMachine;

constexpr std::string_view kPhrase = crashguard::kReleaseConfirmation;

// Steps over the real lease, with service and process checks the test answers and a record of
// which steps ran.
class GuardRunTest : public ::testing::Test {
 protected:
  // One test gives a file to another account with chown, which needs root.
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }

  GuardSteps Steps() {
    GuardSteps steps;
    steps.service_stopped = [this]() -> Status {
      calls_.push_back("service");
      // The counter is compared before it rises. With a limit of 2 both checks of a release pass,
      // with 1 the second fails as if the service had started in between, and with 0 the first
      // fails.
      return service_checks_++ < service_ok_checks_ ? OkStatus() : Status(Error("service_active"));
    };
    steps.no_core_process = [this]() -> Status {
      calls_.push_back("process");
      return process_ok_ ? OkStatus() : Status(Error("core_process_active"));
    };
    steps.acquire_owner = [this](const Context& ctx) {
      calls_.push_back("lease");
      return ownership::AcquireNetworkOwnerLeaseContext(ctx);
    };
    steps.recover_network = [this](const Context&, const OwnedNetworkJournals& journals) {
      calls_.push_back("recover");
      // Keeps the paths of the journals it was handed, so a test can prove which files a recovery
      // would work on.
      recovered_paths_ = {journals.routes->Path(), journals.dns_ipv4->Path(),
                          journals.dns_ipv6->Path(), journals.filter->Path()};
      return recover_result_;
    };
    return steps;
  }

  // Returns the report and leaves the status in result_. The service counter starts afresh on each
  // pass, but the list of calls does not, so a test that compares calls after several passes
  // clears it first.
  GuardReport Run(std::string mode, std::string_view confirmation = "", bool recover = false) {
    service_checks_ = 0;
    GuardReport report;
    report.mode = std::move(mode);
    result_ = runWith(Context::Background(), report, confirmation, recover, Steps());
    return report;
  }

  bool JournalPresent() const { return fsys::exists(machine_.GuardJournalPath()); }
  // The tests take a missing lock file as the sign that the lease was never tried.
  bool LockMade() const { return fsys::exists(machine_.data() / "network.owner.lock"); }

  GuardMachine machine_;
  std::vector<std::string> calls_;
  int service_checks_ = 0;
  // Two is the number of service checks in a full release: one before the lease and one right
  // before the guard is retired.
  int service_ok_checks_ = 2;
  bool process_ok_ = true;
  Status recover_result_ = OkStatus();
  std::vector<fsys::path> recovered_paths_;
  Status result_;
};

// Modes are compared exactly, so a different letter case, a trailing space or an empty string is
// unknown. The correct phrase is passed along, which leaves the mode as the sole reason for the
// refusal.
TEST_F(GuardRunTest, UnknownModeStopsBeforeAnythingIsTouched) {
  for (const std::string mode : {"arm", "", "Status", "RELEASE", "release "}) {
    SCOPED_TRACE(mode);
    calls_.clear();
    const GuardReport report = Run(mode, kPhrase);
    EXPECT_EQ(report.blocker, "invalid_mode");
    EXPECT_EQ(report.mode, mode);
    ASSERT_FALSE(result_);
    EXPECT_TRUE(result_.error().Is(journal::ErrRecoveryInvalid));
    EXPECT_TRUE(calls_.empty());
  }
  EXPECT_FALSE(LockMade());
}

TEST_F(GuardRunTest, ReleaseWithoutTheExactPhraseTouchesNothing) {
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  std::string lower(kPhrase);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Near misses of the phrase: nothing, the wrong letter case and one extra space. None is trimmed
  // or folded into a match.
  for (const std::string& confirmation : {std::string(), lower, std::string(kPhrase) + " "}) {
    SCOPED_TRACE(confirmation);
    const GuardReport report = Run("release", confirmation);
    EXPECT_EQ(report.blocker, "confirmation_required");
    // False although the file exists, because the run stopped before loading it.
    EXPECT_FALSE(report.journal_present);
    EXPECT_TRUE(calls_.empty());
  }
  EXPECT_FALSE(LockMade());
  EXPECT_TRUE(JournalPresent());
}

// Each expected call list ends with the step that refused, which proves that the later ones, the
// lease among them, were not reached.
TEST_F(GuardRunTest, ReleasePreconditionsRefuseInOrder) {
  struct Case {
    const char* name;
    int service_ok_checks;
    bool process_ok;
    const char* blocker;
    std::vector<std::string> calls;
  };
  for (const Case& c :
       {Case{"service", 0, true, "service_not_confirmed_stopped", {"service"}},
        Case{"process", 2, false, "host_process_not_confirmed_absent", {"service", "process"}}}) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    service_ok_checks_ = c.service_ok_checks;
    process_ok_ = c.process_ok;
    const GuardReport report = Run("release", kPhrase);
    EXPECT_EQ(report.blocker, c.blocker);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_FALSE(result_);
  }
  EXPECT_FALSE(LockMade());
}

// The test holds the lease itself, so the run passes the service and process checks and is turned
// away at the third step. The journal on disk stays, while the report says false because it was
// never loaded.
TEST_F(GuardRunTest, ReleaseRefusedWhileAnotherHoldsTheOwnerLease) {
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  ownership::NetworkOwnerAcquisition held =
      ownership::AcquireNetworkOwnerLeaseContext(Context::Background());
  ASSERT_TRUE(held.ok());
  const GuardReport report = Run("release", kPhrase);
  EXPECT_EQ(report.blocker, "network_owner_busy_or_unavailable");
  EXPECT_FALSE(report.journal_present);
  EXPECT_TRUE(JournalPresent());
  // An installed guard counts six objects here, so six after a refused run means that none was
  // removed.
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);
  ASSERT_TRUE(held.lease->Close());
}

// Another account that can reach the data folder must not make a release act: the lease refuses
// a folder others may write, and a lock file another account made or links.
TEST_F(GuardRunTest, ReleaseRefusesADataFolderAnotherAccountControls) {
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value());
  const fsys::path lock = machine_.data() / "network.owner.lock";
  // Each obstacle comes with its own undo, so the cases don't build on one another and the final
  // release meets an ordinary folder.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"folder writable by all", [&] { ASSERT_EQ(::chmod(machine_.data().c_str(), 0777), 0); },
       [&] { ASSERT_EQ(::chmod(machine_.data().c_str(), 0755), 0); }},
      {"lock made by another account",
       [&] {
         fs::TestTempDir::Write(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), other->uid, other->gid), 0);
       },
       [&] { fsys::remove(lock); }},
      {"lock linked elsewhere", [&] { fsys::create_symlink(machine_.data() / "elsewhere", lock); },
       [&] { fsys::remove(lock); }},
  };
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const GuardReport report = Run("release", kPhrase);
    EXPECT_EQ(report.blocker, "network_owner_busy_or_unavailable");
    EXPECT_FALSE(report.released);
    EXPECT_TRUE(JournalPresent());
    EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);
    // Opening the lock through the link with creation allowed would have made this file, so its
    // absence shows the link was not followed that way.
    EXPECT_FALSE(fsys::exists(machine_.data() / "elsewhere"));
    c.undo();
  }
  // With the folder as the service leaves it, the same release goes through.
  EXPECT_TRUE(Run("release", kPhrase).released);
}

// Takes one machine through four states in turn: nothing present, journal alone, journal with a
// full guard, and a guard with one rule missing. Success comes back for the first and the third.
TEST_F(GuardRunTest, StatusReportsTheRecordedGuard) {
  const crashguard::CrashGuardRecord record = GoodRecord();
  // No journal, no provider: the one clear answer without a journal.
  GuardReport report = Run("status");
  EXPECT_TRUE(result_);
  EXPECT_EQ(report.blocker, "");
  EXPECT_FALSE(report.journal_present);
  EXPECT_EQ(report.inventory, "");
  EXPECT_EQ(report.candidates, 0);

  // A record without its objects is reported as absent and counts as a failure, since the guard it
  // promises is not there.
  machine_.WriteGuardJournal(record);
  report = Run("status");
  EXPECT_EQ(report.inventory, "absent");
  EXPECT_EQ(report.blocker, "guard_policy_unconfirmed");

  GuardMachine::InstallGuard(record);
  report = Run("status");
  EXPECT_TRUE(result_);
  EXPECT_TRUE(report.journal_present);
  EXPECT_EQ(report.inventory, "complete");
  EXPECT_EQ(report.candidates, 1);
  EXPECT_EQ(report.blocker, "");

  // One missing rule is enough to turn "complete" into "owned_partial" and fail the status.
  GuardMachine::DeleteGuardRule(record, 3);
  report = Run("status");
  EXPECT_FALSE(result_);
  EXPECT_EQ(report.inventory, "owned_partial");
  EXPECT_EQ(report.blocker, "guard_policy_unconfirmed");
  // Status takes no lease and changes nothing.
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(LockMade());
  EXPECT_TRUE(JournalPresent());
}

// A filter store grown past any honest size (sparse, so the test costs no disk) is refused by
// name before it is parsed. The run has no deadline here, so the failure is the cap's own.
TEST_F(GuardRunTest, OversizedFilterStoreFailsByNameInBothModes) {
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  const fsys::path store = platform::MachinePath("wfp/store.json");
  // The new size is 218 times 1,048,576, or 228,589,568 bytes. Extending the file this way adds a
  // hole rather than written data.
  ASSERT_EQ(::truncate(store.c_str(), off_t{218} << 20), 0);
  for (const std::string mode : {"status", "release"}) {
    SCOPED_TRACE(mode);
    const GuardReport report = Run(mode, kPhrase);
    ASSERT_FALSE(result_);
    EXPECT_TRUE(result_.error().Is(platform::kMachineTableTooLarge)) << result_.error().Text();
    // The message must also carry the store's path, so the reader learns which file was refused.
    EXPECT_NE(result_.error().Text().find(store.native()), std::string::npos);
    EXPECT_EQ(report.blocker, "native_inventory_unavailable");
    // The journal is loaded before the guards are counted, so it is already reported as present
    // when the count fails.
    EXPECT_TRUE(report.journal_present);
    EXPECT_FALSE(report.released);
  }
  EXPECT_TRUE(JournalPresent());
}

// Even with the right phrase and the lease in hand, a release leaves a guard without a journal
// alone. Status ignores the phrase, so both modes can be given it.
TEST_F(GuardRunTest, ProvidersWithoutJournalAreOrphansInBothModes) {
  GuardMachine::InstallGuard(GoodRecord());
  for (const std::string mode : {"status", "release"}) {
    SCOPED_TRACE(mode);
    const GuardReport report = Run(mode, kPhrase);
    EXPECT_EQ(report.blocker, "orphan_guard_requires_investigation");
    EXPECT_EQ(report.candidates, 1);
    EXPECT_FALSE(report.journal_present);
    ASSERT_FALSE(result_);
    EXPECT_TRUE(result_.error().Is(journal::ErrRecoveryBlocked));
  }
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);
}

// The same bare machine is a success for status; a release fails because it was asked to remove
// something that isn't there.
TEST_F(GuardRunTest, ReleaseWithNothingToReleaseFails) {
  const GuardReport report = Run("release", kPhrase);
  EXPECT_EQ(report.blocker, "no_owned_guard");
  EXPECT_FALSE(report.released);
}

TEST_F(GuardRunTest, UnreadableJournalBlocksBothModes) {
  // Three ways to be unreadable: an empty file, 4097 spaces, and well-formed JSON that lacks the
  // record's members. An empty file is not treated as a missing journal.
  for (const std::string& bytes : {std::string(), std::string(4097, ' '), std::string("{}")}) {
    fs::TestTempDir::Write(machine_.GuardJournalPath(), bytes);
    for (const std::string mode : {"status", "release"}) {
      SCOPED_TRACE(mode + " " + std::to_string(bytes.size()));
      const GuardReport report = Run(mode, kPhrase);
      EXPECT_EQ(report.blocker, "guard_journal_unreadable");
      EXPECT_FALSE(report.journal_present);
    }
  }
  // The last bytes written are still in place, so the run neither repaired nor deleted a journal
  // it could not read.
  EXPECT_EQ(fs::TestTempDir::Read(machine_.GuardJournalPath()), "{}");
}

TEST_F(GuardRunTest, ReleaseRetiresTheGuardThenItsJournal) {
  // Also a guard whose objects never got installed: its journal alone goes.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    if (installed) GuardMachine::InstallGuard(GoodRecord());
    machine_.WriteGuardJournal(GoodRecord());
    calls_.clear();
    const GuardReport report = Run("release", kPhrase);
    ASSERT_TRUE(result_) << result_.error().Text();
    EXPECT_TRUE(report.released);
    EXPECT_FALSE(report.journal_present);
    EXPECT_EQ(report.inventory, "absent");
    // The count dates from before the removal, so an installed guard still shows 1 after its
    // release.
    EXPECT_EQ(report.candidates, installed ? 1 : 0);
    EXPECT_EQ(report.blocker, "");
    // Checked again right before the release; the network is left alone unless asked.
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"service", "process", "lease", "service", "process"}));
    EXPECT_FALSE(JournalPresent());
    EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 0u);
  }
  // The lease was given back.
  ownership::NetworkOwnerAcquisition again =
      ownership::AcquireNetworkOwnerLeaseContext(Context::Background());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.lease->Close());
}

// A pending route journal stops the release inside the controller, after the inspection. The
// inventory therefore still reads "complete": it changes to "absent" only once a release has
// succeeded.
TEST_F(GuardRunTest, PendingNetworkJournalKeepsTheGuard) {
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  machine_.WriteRouteJournal();

  GuardReport report = Run("release", kPhrase);
  EXPECT_EQ(report.blocker, "release_unconfirmed");
  EXPECT_EQ(report.inventory, "complete");
  EXPECT_TRUE(report.journal_present);
  EXPECT_FALSE(report.released);

  // Asked to reconcile first: a failed reconciliation stops the release.
  recover_result_ = Error("dns_recovery_incomplete");
  // The scripted step fails without touching the route journal, so the new blocker shows that
  // recovery runs before the controller is asked.
  report = Run("release", kPhrase, /*recover=*/true);
  EXPECT_EQ(report.blocker, "owned_network_recovery_unconfirmed");
  EXPECT_EQ(recovered_paths_,
            (std::vector<fsys::path>{machine_.data() / "network.recovery.json",
                                     machine_.data() / "network.dns.ipv4.recovery.json",
                                     machine_.data() / "network.dns.ipv6.recovery.json",
                                     machine_.data() / "network.filter.recovery.json"}));
  EXPECT_TRUE(JournalPresent());
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);

  // Status never reconciles.
  calls_.clear();
  // The guard is whole, so status succeeds despite the pending route journal and the recovery
  // request, which has no effect in this mode.
  report = Run("status", "", /*recover=*/true);
  EXPECT_TRUE(result_);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(GuardRunTest, ServiceStartedBeforeTheReleaseKeepsTheGuard) {
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  // The first service check passes and the second fails, which places the service's start after
  // the lease was taken and before the guard was retired.
  service_ok_checks_ = 1;
  const GuardReport report = Run("release", kPhrase);
  ASSERT_FALSE(result_);
  // No blocker of its own: the program reports the general failure.
  EXPECT_EQ(report.blocker, "");
  EXPECT_FALSE(report.released);
  EXPECT_TRUE(JournalPresent());
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);
}

// Once the run's deadline has passed, the step then running fails with its own blocker and
// nothing is released.
TEST_F(GuardRunTest, PassedDeadlineStopsTheStepThenRunning) {
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  ManualClock clock;
  ScopedContext run = WithTimeout(Context::Background(clock), std::chrono::seconds(30));
  // Moves the clock by exactly the timeout, so the deadline is reached without waiting; reaching
  // it already counts as passed.
  clock.Advance(std::chrono::seconds(30));
  struct Case {
    const char* mode;
    const char* blocker;
    bool journal_present;
  };
  // The two modes stop at different places. Status still loads the journal and then fails while
  // counting the guards, whereas a release fails at the lease, before the journal is read, and so
  // reports it as not present.
  for (const Case& c : {Case{"status", "native_inventory_unavailable", true},
                        Case{"release", "network_owner_busy_or_unavailable", false}}) {
    SCOPED_TRACE(c.mode);
    GuardReport report;
    report.mode = c.mode;
    // Called directly because the fixture's Run helper uses a background context without a
    // deadline.
    const Status result = runWith(run.ctx, report, kPhrase, false, Steps());
    ASSERT_FALSE(result);
    EXPECT_EQ(report.blocker, c.blocker);
    EXPECT_EQ(report.journal_present, c.journal_present);
    EXPECT_FALSE(report.released);
  }
  EXPECT_TRUE(JournalPresent());
  EXPECT_EQ(GuardMachine::GuardObjectsLeft(GoodRecord()), 6u);
}

TEST_F(GuardRunTest, FailedLeaseCloseFailsEvenAReleaseThatWorked) {
  GuardMachine::InstallGuard(GoodRecord());
  machine_.WriteGuardJournal(GoodRecord());
  GuardSteps steps = Steps();
  steps.acquire_owner = [this](const Context& ctx) {
    // Starts from the native functions and replaces the close alone, so the lock is really taken
    // and the failure appears at the very end of the run.
    Result<ownership::NetworkOwnerFunctions> api = ownership::nativeNetworkOwnerFunctions();
    EXPECT_TRUE(api.has_value());
    // Every close fails; the handles stay open with this test.
    api->close = [](ownership::NetworkOwnerHandle) -> Status { return Error("close_failed"); };
    return ownership::acquireNetworkOwnerWith(ctx, machine_.data() / "network.owner.lock", *api);
  };
  GuardReport report;
  report.mode = "release";
  const Status result = runWith(Context::Background(), report, kPhrase, false, steps);
  ASSERT_FALSE(result);
  EXPECT_EQ(report.blocker, "network_owner_close_unconfirmed");
  // The guard and its journal are already gone, so the flag stays true even though the run as a
  // whole fails.
  EXPECT_TRUE(report.released);
  EXPECT_FALSE(JournalPresent());
}

}  // namespace
}  // namespace vantora::guardtool
