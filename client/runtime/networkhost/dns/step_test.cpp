// The DNS step against the system DNS mutator on the emulated machine: the tunnel interface's
// NameServer value in the registry, its journal in a folder of the test's own.
#include "client/runtime/networkhost/dns/step.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/machine_test_support.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using testing::Config;
using testing::NameServer;
using testing::SetNameServer;

// The IPv4 takeover from the DHCP-given 192.168.1.1 to 198.18.0.53.
DNSRecoveryRecord Intent() {
  return {2, "tx-step", {Config(kFamilyIPv4, kOriginAutomatic, {"192.168.1.1"}),
                         Config(kFamilyIPv4, kOriginStatic, {"198.18.0.53"})},
          std::string(kStageIntent)};
}

class DNSStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeedInterfaces();
    SetNameServer(kFamilyIPv4, "");
  }

  // Steps made here share one mutator and one journal, so a journal or read count left by an
  // earlier step carries over to the next.
  std::unique_ptr<DNSStep> NewStep(DNSRecoveryRecord record = Intent()) {
    return std::make_unique<DNSStep>(mutator_, journal_, std::move(record));
  }
  // EXPECT does not stop the test, so the step is returned even when Prepare or Apply failed.
  std::unique_ptr<DNSStep> Applied() {
    auto step = NewStep();
    EXPECT_TRUE(step->Prepare(ctx_));
    EXPECT_TRUE(step->Apply(ctx_));
    return step;
  }
  bool JournalPresent() const { return std::filesystem::exists(journal_->Path()); }

  // Members are built in declaration order and destroyed in reverse: the machine root exists
  // before the journal and the mutator and outlives both, and dir_ must precede journal_, whose
  // path is made from it.
  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  std::shared_ptr<DNSRecoveryJournal> journal_ =
      *NewDNSRecoveryJournal(dir_ / std::string(kIPv4JournalName));
  std::shared_ptr<testing::ObservedMutator> mutator_ =
      std::make_shared<testing::ObservedMutator>();
  Context ctx_ = Context::Background();
};

TEST_F(DNSStepTest, AppliedStepVerifiesAndRollsBackOnce) {
  auto step = Applied();
  EXPECT_EQ(NameServer(kFamilyIPv4), "198.18.0.53");
  EXPECT_EQ((*journal_->Load())->Stage, kStageApplied);
  // Apply replaces the step's intent record with the one MarkApplied returned; Verify and Rollback
  // depend on this match.
  EXPECT_EQ(**journal_->Load(), step->record());
  EXPECT_TRUE(step->Verify(ctx_));
  EXPECT_TRUE(step->Verify(ctx_)) << "Verify may run any number of times";

  ASSERT_TRUE(step->Rollback(ctx_));
  EXPECT_EQ(NameServer(kFamilyIPv4), "");
  EXPECT_FALSE(JournalPresent());
  // Taken after the first rollback, which has to read the setting; the second must return before
  // it reaches ReadDNS.
  const int reads = mutator_->reads;
  EXPECT_TRUE(step->Rollback(ctx_));
  EXPECT_EQ(mutator_->reads, reads) << "a closed step touches nothing";
  // applied_ stays true after a rollback; closed_ is what makes Verify refuse here.
  EXPECT_TRUE(step->Verify(ctx_).error().Is(ErrDNSApplyUncertain));
}

TEST_F(DNSStepTest, PrepareRefusesAnOutstandingJournalWithoutReading) {
  ASSERT_TRUE(journal_->Begin(Intent()));
  auto step = NewStep();
  Status s = step->Prepare(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(journal::ErrRecoveryPending)) << s.error().Text();
  // Prepare loads the journal before it asks the mutator, so a count of zero shows that the
  // journal alone caused the refusal.
  EXPECT_EQ(mutator_->reads, 0);
}

TEST_F(DNSStepTest, AutomaticSettingsCompareWithoutTheirServers) {
  // "before" lists the server DHCP gave; the live automatic setting lists none.
  auto step = NewStep();
  EXPECT_TRUE(step->Prepare(ctx_));
}

TEST_F(DNSStepTest, OrderMisuseTouchesNothing) {
  auto fresh = NewStep();
  EXPECT_TRUE(fresh->Apply(ctx_).error().Is(journal::ErrRecoveryInvalid));
  EXPECT_TRUE(fresh->Verify(ctx_).error().Is(ErrDNSApplyUncertain));
  EXPECT_TRUE(fresh->Rollback(ctx_)) << "nothing published, nothing to undo";
  EXPECT_FALSE(JournalPresent());

  auto prepared = NewStep();
  ASSERT_TRUE(prepared->Prepare(ctx_));
  EXPECT_TRUE(prepared->Prepare(ctx_).error().Is(journal::ErrRecoveryInvalid));
  // Prepare writes neither journal nor setting, so published_ is still false and Rollback returns
  // at once.
  EXPECT_TRUE(prepared->Rollback(ctx_));
  EXPECT_EQ(NameServer(kFamilyIPv4), "");

  auto applied = Applied();
  EXPECT_TRUE(applied->Apply(ctx_).error().Is(journal::ErrRecoveryInvalid));
  // published_ stops the second Apply before it reaches Begin, so the journal keeps its applied
  // stage.
  EXPECT_EQ((*journal_->Load())->Stage, kStageApplied);
}

TEST_F(DNSStepTest, FailedWriteKeepsTheIntentAndRollsBackOnlyWhatItCanProve) {
  struct Case {
    const char* name;
    std::string live_after_failure;  // what the setting shows when the rollback runs
    bool cleared;
  } cases[] = {
      {"the setting is still before", "", true},
      {"the desired servers showed up unconfirmed", "198.18.0.53", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetNameServer(kFamilyIPv4, "");
    // The rule fails the system call that sets the servers, after Begin has written the journal.
    // The step is left with published_ true and applied_ false, a state in which Rollback may
    // clear the journal but not write the setting.
    ASSERT_TRUE(platform::AddFaultRule(
        platform::FailRule(std::string(platform::kOpSetInterfaceDns), win::kErrorAccessDenied)));
    auto step = NewStep();
    ASSERT_TRUE(step->Prepare(ctx_));
    ASSERT_FALSE(step->Apply(ctx_));
    EXPECT_EQ((*journal_->Load())->Stage, kStageIntent);
    SetNameServer(kFamilyIPv4, c.live_after_failure);

    Status undone = step->Rollback(ctx_);
    EXPECT_EQ(JournalPresent(), !c.cleared);
    EXPECT_EQ(NameServer(kFamilyIPv4), c.live_after_failure) << "never written back";
    if (c.cleared) {
      EXPECT_TRUE(undone);
    } else {
      ASSERT_FALSE(undone);
      EXPECT_TRUE(undone.error().Is(ErrDNSApplyUncertain)) << undone.error().Text();
      // A journal left here would make Prepare in a following case return ErrRecoveryPending.
      std::filesystem::remove(journal_->Path());
    }
  }
}

TEST_F(DNSStepTest, OthersChangesAreNeverOverwritten) {
  struct Case {
    const char* name;
    std::string third_party_servers;  // set after Apply
    const Error* rollback_error;      // null: the journal is cleared without writing
  } cases[] = {
      {"somebody restored before", "", nullptr},
      {"somebody set other servers", "9.9.9.9", &ErrDNSOwnershipConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetNameServer(kFamilyIPv4, "");
    auto step = Applied();
    SetNameServer(kFamilyIPv4, c.third_party_servers);
    Status verified = step->Verify(ctx_);
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().Is(ErrDNSOwnershipConflict)) << verified.error().Text();

    Status undone = step->Rollback(ctx_);
    EXPECT_EQ(NameServer(kFamilyIPv4), c.third_party_servers);
    if (c.rollback_error == nullptr) {
      EXPECT_TRUE(undone);
      EXPECT_FALSE(JournalPresent());
    } else {
      ASSERT_FALSE(undone);
      EXPECT_TRUE(undone.error().Is(*c.rollback_error)) << undone.error().Text();
      EXPECT_TRUE(JournalPresent());
      std::filesystem::remove(journal_->Path());
    }
  }
}

TEST_F(DNSStepTest, ReplacedJournalIsStaleForVerifyAndRollback) {
  auto step = Applied();
  std::filesystem::remove(journal_->Path());
  ASSERT_TRUE(journal_->Begin(Intent()));  // same plan, intent stage: not the step's record
  // The braced list runs Verify first, then Rollback, both before the first assertion. Each stops
  // at its opening journal check, ahead of the live read.
  for (Status s : {step->Verify(ctx_), step->Rollback(ctx_)}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(journal::ErrRecoveryStale)) << s.error().Text();
  }
  // Desired is live and applied_ is true, so the stale journal is what kept Rollback from writing
  // Before back.
  EXPECT_EQ(NameServer(kFamilyIPv4), "198.18.0.53");
  EXPECT_TRUE(JournalPresent());
}

}  // namespace
}  // namespace vantora::networkhost::dns
