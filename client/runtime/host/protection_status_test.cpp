// The protection status report over the real guard journal and the emulated filtering platform,
// with the guard armed by the crash guard controller as the service would arm it.
#include "client/runtime/host/protection_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/owned_backend.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"

namespace vantora::host {
namespace {

namespace crashguard = networkhost::crashguard;
using Blockers = std::vector<std::string>;

// The lists are compared as vectors, so the order of the blockers is part of what the tests hold
// fixed: the two standing ones first, then the one for the guard.
const Blockers kDisabledBlockers = {"protected_path_not_configured", "native_acceptance_required"};
const Blockers kGuardBlockers = {"protected_path_not_configured", "native_acceptance_required",
                                 "persistent_guard_requires_explicit_review"};
const Blockers kOrphanBlockers = {"protected_path_not_configured", "native_acceptance_required",
                                  "orphan_protection_requires_review"};

// Gives each test its own data folder, a journal in it and the machine's sources with only the
// folder redirected. The provider count and the inspection therefore still run the production
// code. Tests replace single members of `sources_` to make something happen in the middle of a
// report.
class ProtectionStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_TRUE(data_.Take());
    // The tests' own handle on the journal file. The report opens another one on the same path, so
    // a change made here is seen by its next reading.
    journal_ =
        crashguard::CrashGuardJournal::Open(data_.path() / crashguard::kCrashGuardJournalName)
            .value();
    sources_ = ProtectionSourcesOfMachine();
    sources_.data_folder = [this]() -> Result<std::filesystem::path> { return data_.path(); };
  }

  // Arms the guard through the controller, as the VPN session does in strict mode.
  void Arm() {
    auto routes =
        networkhost::recovery::RecoveryJournal::New(data_.path() / "network.recovery.json");
    ASSERT_TRUE(routes);
    // The controller will not be built without a recovery gate, so one is made over a route
    // journal in the same folder.
    auto gate = std::make_shared<networkhost::recovery::RecoveryGate>(
        networkhost::recovery::RecoveryGate::New(std::move(*routes)).value());
    auto controller = crashguard::CrashGuardController::New(
        networkhost::ownership::NewNetworkLifecycle(), gate, journal_,
        crashguard::NewOwnedNativeCrashGuardBackend(data_.lease()));
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed but runs on.
    ASSERT_TRUE(controller) << controller.error().Text();
    Status armed = (*controller)->Arm(ctx_, record_);
    ASSERT_TRUE(armed) << armed.error().Text();
  }

  ProtectionStatus Report(bool service = true) {
    return InspectProtection(ctx_, service, sources_);
  }

  // Declared first, so it is set up before the members that work on the machine and torn down
  // after them.
  platform::machine_test::TempMachineRoot root_;
  crashguard::testing::LeasedDataFolder data_;
  Context ctx_ = Context::Background();
  const crashguard::CrashGuardRecord record_ = crashguard::testing::GoodRecord();
  std::shared_ptr<crashguard::CrashGuardJournal> journal_;
  ProtectionSources sources_;
};

// Checks the two flags as well, since no state, not even armed, may allow activation or claim a
// verified VPN.
void ExpectReport(const ProtectionStatus& got, std::string_view state, const Blockers& blockers) {
  EXPECT_EQ(got.state, state);
  EXPECT_EQ(got.blockers, blockers);
  EXPECT_FALSE(got.activation_allowed);
  EXPECT_FALSE(got.vpn_verified);
}

TEST_F(ProtectionStatusTest, NothingInstalledIsDisabledWithTheTwoStandingBlockers) {
  ExpectReport(Report(), "disabled", kDisabledBlockers);
  // Asking for the report must not leave a journal file behind where there was none.
  EXPECT_FALSE(std::filesystem::exists(journal_->Path()));
}

TEST_F(ProtectionStatusTest, OnlyTheServiceHostReports) {
  Arm();
  // The guard is armed here, so the answer shows that the refusal comes before the machine is
  // looked at and gives nothing away about it.
  ExpectReport(Report(/*service=*/false), "unknown", {"privileged_service_required"});
}

TEST_F(ProtectionStatusTest, ArmedGuardIsReportedArmedAndTheReportChangesNothing) {
  Arm();
  // Compares the filtering store before and after the report, and then the journal, to show that
  // both are only read.
  const auto before = crashguard::testing::StoreNow();
  ExpectReport(Report(), "armed", kGuardBlockers);
  EXPECT_EQ(crashguard::testing::StoreNow(), before);
  EXPECT_EQ(journal_->Load().value(), record_);
}

// Plants objects beside (or instead of) an armed guard: each leaves the guard short of the one
// complete guard the journal names.
struct MachineCase {
  const char* name;
  bool arm;
  std::function<void(const crashguard::CrashGuardRecord&)> plant;
  std::string_view state;
  Blockers blockers;
};

// Uses the provider of another record, so its key does not clash with the armed guard's. The
// journaled guard stays complete, but the count becomes 2 and the report may no longer say armed.
void AddSecondGuardProvider(const crashguard::CrashGuardRecord&) {
  auto session = platform::WfpSession::Open({.name = "second guard"});
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->AddProvider(
      crashguard::compileCrashGuardPolicy(crashguard::testing::OtherRecord()).value().provider));
}

// Compiles the record again to find the key of the installed filter, which works because the same
// record gives the same keys. The index 2 depends on the order of the rules in the policy and has
// to follow any change there.
void DeleteFirstDeny(const crashguard::CrashGuardRecord& record) {
  auto session = platform::WfpSession::Open({.name = "tamper"});
  ASSERT_TRUE(session);
  ASSERT_TRUE(
      (*session)->DeleteFilter(crashguard::compileCrashGuardPolicy(record).value().rules[2].key));
}

// Goes straight to the backend and past the controller, which is what would have written the
// journal. The report then finds no record but a count of 1.
void InstallWithoutJournal(const crashguard::CrashGuardRecord& record) {
  Status installed =
      crashguard::NewNativeCrashGuardBackend()->InstallAtomic(Context::Background(), record);
  ASSERT_TRUE(installed) << installed.error().Text();
}

TEST_F(ProtectionStatusTest, GuardThatIsNotTheOneCompleteGuardNeedsRecovery) {
  const MachineCase cases[] = {
      {"a second guard provider", true, AddSecondGuardProvider, "recovery_required",
       kGuardBlockers},
      {"a deny rule gone", true, DeleteFirstDeny, "recovery_required", kGuardBlockers},
      {"a guard no journal names", false, InstallWithoutJournal, "recovery_required",
       kOrphanBlockers},
  };
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the guard and the journal are both cleared; a leftover of
    // either would turn the next case into another one.
    ASSERT_TRUE(crashguard::WipeNativeCrashGuards(ctx_));
    ASSERT_TRUE(journal_->Clear());
    if (c.arm) Arm();
    c.plant(record_);
    ExpectReport(Report(), c.state, c.blockers);
  }
}

// The journal changes while the firewall is read: the two readings disagree.
TEST_F(ProtectionStatusTest, GuardChangedDuringTheReportIsNotReportedAsEitherState) {
  // Each change falls between the two readings. Written goes from no record to one, removed from
  // one to none, and replaced from one record to a different one. The last case fails if only the
  // presence of a record is compared.
  struct Case {
    const char* name;
    bool arm;
    std::function<Status(crashguard::CrashGuardJournal&)> change;
  } cases[] = {
      {"journal written", false,
       [this](crashguard::CrashGuardJournal& j) { return j.WriteIntent(record_); }},
      {"journal removed", true, [](crashguard::CrashGuardJournal& j) { return j.Clear(); }},
      {"journal replaced", true,
       [](crashguard::CrashGuardJournal& j) -> Status {
         if (Status s = j.Clear(); !s) return s;
         return j.WriteIntent(crashguard::testing::OtherRecord());
       }},
  };
  // A copy, because the replacement below calls the original count; through `sources_` it would
  // call itself without end.
  const ProtectionSources machine = sources_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(crashguard::WipeNativeCrashGuards(ctx_));
    ASSERT_TRUE(journal_->Clear());
    if (c.arm) Arm();
    // The count is the hook because it runs after the first reading and before the second. It
    // refers to the current case, so it is installed anew in each round. An error in making the
    // change is returned, which gives another blocker and fails the test instead of hiding.
    sources_.count_guards = [&](const Context& ctx) -> Result<size_t> {
      Status changed = c.change(*journal_);
      if (!changed) return changed.error();
      return machine.count_guards(ctx);
    };
    ExpectReport(Report(), "unknown", {"protection_state_changed"});
  }
}

TEST_F(ProtectionStatusTest, ContextEndedDuringTheReportIsAChangedState) {
  ScopedContext scope = WithCancel(Context::Background());
  const ProtectionSources machine = sources_;
  // Takes the real inventory first and cancels afterwards, so the inspection itself succeeds. The
  // journal is the same at both readings, which leaves the ended context as the only reason for
  // the changed state.
  sources_.inspect = [&](const Context& ctx, const crashguard::CrashGuardRecord& record) {
    auto inventory = machine.inspect(ctx, record);
    scope.cancel.Cancel();
    return inventory;
  };
  // Arming uses its own backend and the fixture's context, so it neither triggers the hook above
  // nor is stopped by the cancelling.
  Arm();
  ExpectReport(InspectProtection(scope.ctx, true, sources_), "unknown",
               {"protection_state_changed"});
}

TEST_F(ProtectionStatusTest, StepThatCannotBeDoneGivesItsOwnBlocker) {
  using platform::FailRule;
  struct Case {
    const char* name;
    bool arm;
    std::function<void(ProtectionSources&)> break_source;
    std::optional<platform::FaultRule> fault;
    // Tells which step gave up. A folder that cannot be had, or a path the journal cannot be
    // opened on, counts as inventory; only a journal that opens but does not load gives the
    // journal blocker.
    std::string blocker;
  } cases[] = {
      {"no ProgramData folder", false,
       [](ProtectionSources& s) {
         s.data_folder = []() -> Result<std::filesystem::path> { return Error("no_folder"); };
       },
       std::nullopt, "protection_inventory_unavailable"},
      {"a relative data folder", false,
       [](ProtectionSources& s) {
         s.data_folder = []() -> Result<std::filesystem::path> { return "Vantora"; };
       },
       std::nullopt, "protection_inventory_unavailable"},
      {"an unreadable journal", false,
       [this](ProtectionSources&) { fs::TestTempDir::Write(journal_->Path(), R"({"schema":1})"); },
       std::nullopt, "protection_journal_unavailable"},
      {"the filtering platform refuses a session", false, nullptr,
       FailRule(std::string(platform::kOpWfpOpen), crashguard::testing::kInjectedCode, 1, 0),
       "protection_inventory_unavailable"},
      // The count opens the first session, the inspection of the journaled guard the second.
      {"the guard's inspection fails", true, nullptr,
       FailRule(std::string(platform::kOpWfpOpen), crashguard::testing::kInjectedCode, 2, 1),
       "protection_inventory_unavailable"},
  };
  const ProtectionSources machine = sources_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the wipe, which works on the filtering platform too and could be hit by a rule
    // left from the case before.
    ASSERT_TRUE(platform::ClearFaultRules());
    ASSERT_TRUE(crashguard::WipeNativeCrashGuards(ctx_));
    ASSERT_TRUE(journal_->Clear());
    // Undoes what `break_source` did to the sources in an earlier round.
    sources_ = machine;
    if (c.arm) Arm();
    if (c.break_source) c.break_source(sources_);
    // Added last, after arming, so the rule meets the sessions opened by the report and not those
    // used to set up the case.
    if (c.fault) {
      ASSERT_TRUE(platform::AddFaultRule(*c.fault));
    }
    ExpectReport(Report(), "unknown", {c.blocker});
  }
  // No further round follows to drop the last case's rule, so it is dropped here.
  ASSERT_TRUE(platform::ClearFaultRules());
}

// The method's reply document with the guard armed, through the network control.
TEST_F(ProtectionStatusTest, NetworkMethodAnswersTheReportDocument) {
  Arm();
  NetworkControlFunctions functions;
  // Binds the report to the test's sources with the service flag set, so the call below goes
  // through the network control's dispatch and encoding as well.
  functions.protection = [this](const Context& ctx) {
    return InspectProtection(ctx, true, sources_);
  };
  NetworkControl control(std::move(functions));
  Result<std::string> reply = control.Call(ctx_, "network_protection_status");
  ASSERT_TRUE(reply) << reply.error().Text();
  // Compared as exact text, so the order of the members, their names and the lack of white space
  // are all fixed, as is the order of the blockers.
  EXPECT_EQ(*reply, R"({"schema":1,"scope":"protected_tun_status","state":"armed",)"
                    R"("activationAllowed":false,"vpnVerified":false,"blockers":)"
                    R"(["protected_path_not_configured","native_acceptance_required",)"
                    R"("persistent_guard_requires_explicit_review"]})");
  control.Close();
}

}  // namespace
}  // namespace vantora::host
