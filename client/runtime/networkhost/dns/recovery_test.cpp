/*
 * Runs RecoverDNSSet, and in one test ReconcileDNSRecovery, against journals in a temporary
 * machine root and a live name server that the tests set themselves. A typical test writes a
 * journal record, sets the live IPv4 server, runs the recovery, then compares the report, the live
 * setting and the journal left on disk. Fault rules on the DNS write operation expose unwanted
 * writes or fake a write that changes nothing. A counting acquire shows whether the lifecycle was
 * taken and given back.
 */
#include "client/runtime/networkhost/dns/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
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

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;
using testing::IPv4Record;
using testing::NameServer;
using testing::SetNameServer;

constexpr std::string_view kDesired = "198.18.0.53";

// A failed dump yields its error text instead of a document, so the comparison in the test fails
// and prints the reason.
std::string Doc(const vantora::json::Writer& w) {
  Result<std::string> doc = w.Dump();
  return doc ? *doc : doc.error().Text();
}

// Any write of a DNS setting fails from now on, so a test sees one that should not happen.
void ForbidWrites() {
  // The rule stays in force until ClearFaultRules runs, so a test that goes on to a case with a
  // permitted write has to clear it first.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(std::string(platform::kOpSetInterfaceDns),
                                                        win::kErrorAccessDenied, 1, 0)));
}

// Holds one journal per address family in the same data directory and one system mutator that both
// families share. Tests change the live setting behind the recovery's back through SetNameServer.
class DNSRecoveryTest : public ::testing::Test {
 protected:
  // Both families start with an empty name server, the value that the journal records made by
  // IPv4Record count as the setting before the takeover.
  void SetUp() override {
    testing::SeedInterfaces();
    SetNameServer(kFamilyIPv4, "");
    SetNameServer(kFamilyIPv6, "");
    v4_ = *NewDNSRecoveryJournal(root_.path() / "data" / kIPv4JournalName);
    v6_ = *NewDNSRecoveryJournal(root_.path() / "data" / kIPv6JournalName);
  }

  // IPv4 comes first, and the family reports come out in this order, as the full document in the
  // first test shows.
  std::vector<DNSRecoveryTarget> Targets() {
    return {{std::string(kFamilyIPv4), v4_, mutator_}, {std::string(kFamilyIPv6), v6_, mutator_}};
  }

  // Writes `record` the way a takeover does: created as an intent, advanced when applied.
  void Journal(DNSRecoveryJournal& journal, DNSRecoveryRecord record) {
    // The record is a by-value copy, so setting its stage back to intent leaves the caller's
    // record as it was, and tests can compare that one with what is on disk. A schema 1 record has
    // an empty stage and goes through Begin only.
    const bool applied = record.Stage == kStageApplied;
    if (applied) record.Stage = std::string(kStageIntent);
    Status begun = journal.Begin(record);
    ASSERT_TRUE(begun.has_value()) << begun.error().Text();
    if (applied) {
      ASSERT_TRUE(journal.MarkApplied(ctx_, record).has_value());
    }
  }

  // An empty result stands for an absent journal. A load failure also returns empty, but it has
  // already failed the test through the expectation above it.
  std::optional<DNSRecoveryRecord> Loaded(const DNSRecoveryJournal& journal) {
    auto loaded = journal.Load();
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  // An acquire that counts its calls and its releases.
  DNSAcquire CountingAcquire() {
    // The lambdas capture the fixture and count into its members, so neither the acquire nor a
    // release it hands out may outlive the test. The release has to hold a function, because an
    // empty one is refused as not exclusive.
    return [this](const Context&) -> Result<DNSRelease> {
      ++acquired_;
      return DNSRelease([this] { ++released_; });
    };
  }

  // Declared first and therefore destroyed last, after the journals whose files live under it.
  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
  std::shared_ptr<DNSMutator> mutator_ = std::make_shared<SystemDNSMutator>();
  std::shared_ptr<DNSRecoveryJournal> v4_;
  std::shared_ptr<DNSRecoveryJournal> v6_;
  // The first field is the transaction ID of IPv4Record, which is why journals built from that
  // helper belong to this scope and one with a changed ID does not.
  DNSRecoveryScope scope_{std::string(IPv4Record().ID), std::string(testing::kTunnelID),
                          testing::kTunnelIndex};
  int acquired_ = 0;
  int released_ = 0;
};

// The full success path: the journal says applied and the desired server is still live, so the
// recovery writes the empty server back and then drops the journal.
TEST_F(DNSRecoveryTest, AnAppliedTakeoverStillLiveIsWrittenBackAndCleared) {
  Journal(*v4_, IPv4Record(2, kStageApplied));
  SetNameServer(kFamilyIPv4, kDesired);
  auto out = RecoverDNSSet(ctx_, scope_, Targets(), /*allowRestore=*/true, CountingAcquire());
  // The streamed text is evaluated only when the expectation fails, so an empty error is not
  // dereferenced here.
  ASSERT_FALSE(out.error) << out.error->Text();
  // Comparing the whole document pins field order and omissions too. IPv6 has no journal, so its
  // entry carries no id and restored is false, yet it still counts towards completed, giving 2.
  EXPECT_EQ(Doc(DNSRecoverySetReportJSON(out.report)),
            R"({"schema":1,"scope":"dns_recovery_set","state":"clear","completed":2,"families":[)"
            R"({"schema":1,"scope":"dns_recovery","id":"tx-0123456789abcdef0123456789abcdef",)"
            R"("state":"clear","restored":true,"cleared":true},)"
            R"({"schema":1,"scope":"dns_recovery","state":"clear","restored":false,)"
            R"("cleared":false}]})");
  EXPECT_EQ(NameServer(kFamilyIPv4), "");
  EXPECT_FALSE(Loaded(*v4_));
  // The file itself must be gone; a journal that merely loads as empty would not do.
  EXPECT_FALSE(std::filesystem::exists(v4_->Path()));
  // One acquisition covers both families; it is not taken once per target.
  EXPECT_EQ(acquired_, 1);
  EXPECT_EQ(released_, 1);
}

// One row of the table test: the starting journal and live server, what the run may do, and the
// expected end state. The error is read only when a blocker is named, so clear rows leave it
// empty.
struct SetCase {
  const char* name;
  std::optional<DNSRecoveryRecord> journal;  // of IPv4
  std::string live;                          // IPv4 NameServer before the run
  bool allow_restore = true;
  bool writes = false;         // the run may write a DNS setting
  std::string blocker;         // empty: the set ends clear
  std::optional<Error> error;  // with the blocker
  std::string live_after;      // IPv4 NameServer after the run
  bool journal_kept = false;
  // Number of family reports. Rows that end clear have 2; the blocked rows have 0, because they
  // stop before any family is recovered.
  size_t families = 2;
};

TEST_F(DNSRecoveryTest, EachJournalAndLiveSettingEndsAsItMust) {
  // Same plan and stage as the matching record, but another transaction ID, so only ownership can
  // make this row fail.
  DNSRecoveryRecord foreign = IPv4Record(2, kStageApplied);
  foreign.ID = "tx-another-transaction";
  const std::vector<SetCase> cases = {
      {"no journal", std::nullopt, "", true, false, "", std::nullopt, "", false, 2},
      {"intent, before is live again", IPv4Record(2, kStageIntent), "", true, false, "",
       std::nullopt, "", false, 2},
      {"schema 1, before is live again", IPv4Record(1, ""), "", false, false, "", std::nullopt, "",
       false, 2},
      {"intent, desired still live", IPv4Record(2, kStageIntent), std::string(kDesired), true,
       false, "apply_unconfirmed", ErrDNSApplyUncertain, std::string(kDesired), true, 0},
      {"schema 1, desired still live", IPv4Record(1, ""), std::string(kDesired), true, false,
       "apply_unconfirmed", ErrDNSApplyUncertain, std::string(kDesired), true, 0},
      {"applied, restore not allowed", IPv4Record(2, kStageApplied), std::string(kDesired), false,
       false, "restore_not_admitted", ErrRecoveryPending, std::string(kDesired), true, 0},
      {"applied, restored", IPv4Record(2, kStageApplied), std::string(kDesired), true, true, "",
       std::nullopt, "", false, 2},
      {"applied, before already back", IPv4Record(2, kStageApplied), "", true, false, "",
       std::nullopt, "", false, 2},
      {"a third party's servers", IPv4Record(2, kStageApplied), "9.9.9.9", true, false,
       "configuration_conflict", ErrDNSOwnershipConflict, "9.9.9.9", true, 0},
      {"another transaction's journal", foreign, std::string(kDesired), true, false,
       "recovery_scope_conflict", ErrDNSOwnershipConflict, std::string(kDesired), true, 0},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules from the previous row would otherwise make the one row that has to write fail.
    ASSERT_TRUE(platform::ClearFaultRules());
    IgnoreError(fs::RemoveFile(v4_->Path(), true));  // a fresh journal per row
    if (c.journal) Journal(*v4_, *c.journal);
    SetNameServer(kFamilyIPv4, c.live);
    // Installed after the row's own setup, so it bears on the recovery run.
    if (!c.writes) ForbidWrites();
    acquired_ = released_ = 0;

    auto out = RecoverDNSSet(ctx_, scope_, Targets(), c.allow_restore, CountingAcquire());
    EXPECT_EQ(out.report.Blocker, c.blocker);
    if (c.blocker.empty()) {
      EXPECT_FALSE(out.error) << out.error->Text();
      EXPECT_EQ(out.report.State, kStateClear);
      EXPECT_EQ(out.report.Completed, 2);
    } else {
      // Fatal on purpose, as the next line dereferences the error.
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->Is(*c.error)) << out.error->Text();
      EXPECT_EQ(out.report.State, kStateBlocked);
    }
    EXPECT_EQ(out.report.Families.size(), c.families);
    EXPECT_EQ(NameServer(kFamilyIPv4), c.live_after);
    // A kept journal must equal the whole starting record, so a blocked run may not even advance
    // its stage.
    EXPECT_EQ(Loaded(*v4_), c.journal_kept ? c.journal : std::nullopt);
    // Blocked rows take the lifecycle too, and must give it back exactly once.
    EXPECT_EQ(acquired_, 1);
    EXPECT_EQ(released_, 1);
  }
}

// A write reported as successful is not enough: the setting is read back, and while it still shows
// the desired server the journal has to stay.
TEST_F(DNSRecoveryTest, ARestoreThatDoesNotReadBackKeepsTheJournal) {
  const DNSRecoveryRecord record = IPv4Record(2, kStageApplied);
  Journal(*v4_, record);
  SetNameServer(kFamilyIPv4, kDesired);
  // The system reports the write as done but nothing changes.
  ASSERT_TRUE(
      platform::AddFaultRule(platform::FailRule(std::string(platform::kOpSetInterfaceDns), 0)));
  auto out = RecoverDNSSet(ctx_, scope_, Targets(), true, HeldLifecycleAcquire());
  // The set and the family name different blockers: the set says a family did not finish, the
  // family entry says why.
  EXPECT_EQ(out.report.Blocker, "family_recovery_incomplete");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrDNSApplyUncertain)) << out.error->Text();
  // The set stops at IPv4, so IPv6 gets no report.
  ASSERT_EQ(out.report.Families.size(), 1u);
  EXPECT_EQ(out.report.Families[0].Blocker, "restore_unconfirmed");
  EXPECT_EQ(out.report.Completed, 0);
  EXPECT_EQ(Loaded(*v4_), record);
}

TEST_F(DNSRecoveryTest, AJournalReplacedAfterAdmissionStopsTheSetBeforeItWrites) {
  // The IPv4 journal is admitted; while IPv6 is being admitted somebody rewrites it.
  const DNSRecoveryRecord v4_record = IPv4Record(2, kStageApplied);
  Journal(*v4_, v4_record);
  SetNameServer(kFamilyIPv4, kDesired);
  // Starts from the IPv4 record to keep the transaction ID that the scope expects, then swaps both
  // halves of the plan for IPv6 ones. With no IPv6 server live, this intent counts as already back
  // and is admitted.
  DNSRecoveryRecord v6_record = IPv4Record(2, kStageIntent);
  v6_record.Plan.Before = testing::Config(kFamilyIPv6, kOriginAutomatic);
  v6_record.Plan.Desired = testing::Config(kFamilyIPv6, kOriginStatic, {"fd00::53"});
  Journal(*v6_, v6_record);

  // Still a valid record, as the load at the end shows, so the run has to notice that the content
  // differs and cannot rely on a parse error.
  DNSRecoveryRecord rewritten = v4_record;
  rewritten.Schema = 1;
  rewritten.Stage.clear();
  // Serves only the IPv6 target, so its first read comes after IPv4 was admitted, which puts the
  // rewrite in exactly that gap.
  class RewritingMutator : public SystemDNSMutator {
   public:
    RewritingMutator(std::filesystem::path path, std::string doc)
        : path_(std::move(path)), doc_(std::move(doc)) {}
    Result<DNSConfiguration> ReadDNS(const Context& ctx, const DNSConfiguration& s) override {
      // The temporary stream is destroyed at the end of this statement, so the new content is
      // flushed and closed before the real read goes on.
      std::ofstream(path_, std::ios::trunc) << doc_;
      return SystemDNSMutator::ReadDNS(ctx, s);
    }

   private:
    std::filesystem::path path_;
    std::string doc_;
  };
  auto rewriting =
      std::make_shared<RewritingMutator>(v4_->Path(), *encodeDNSRecoveryRecord(rewritten));
  std::vector<DNSRecoveryTarget> targets = {{std::string(kFamilyIPv4), v4_, mutator_},
                                            {std::string(kFamilyIPv6), v6_, rewriting}};
  ForbidWrites();
  auto out = RecoverDNSSet(ctx_, scope_, targets, true, HeldLifecycleAcquire());
  EXPECT_EQ(out.report.Blocker, "journal_changed");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrRecoveryStale)) << out.error->Text();
  // Empty because the change is found before the first family starts; the live server and both
  // journals stay as they were.
  EXPECT_TRUE(out.report.Families.empty());
  EXPECT_EQ(NameServer(kFamilyIPv4), kDesired);
  EXPECT_EQ(Loaded(*v4_), rewritten);
  EXPECT_EQ(Loaded(*v6_), v6_record);
}

TEST_F(DNSRecoveryTest, TargetsAndScopeAreCheckedBeforeTheLifecycleIsTaken) {
  // Differs from the IPv4 journal's path only in the case of one directory. Windows file names
  // ignore case, so both would name the same file.
  auto upper = *NewDNSRecoveryJournal(root_.path() / "DATA" / kIPv4JournalName);
  const std::string v4(kFamilyIPv4);
  const std::string v6(kFamilyIPv6);
  struct Case {
    const char* name;
    std::vector<DNSRecoveryTarget> targets;
    DNSRecoveryScope scope;
    std::string blocker;
  };
  DNSRecoveryScope bad_scope = scope_;
  bad_scope.InterfaceID = "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}";
  // A wrong number of targets is reported as a scope fault, a wrong target as a targets fault. The
  // three-target row also repeats IPv6 but expects the scope blocker, so the count is checked
  // first.
  const std::vector<Case> cases = {
      {"two ipv4 targets",
       {{v4, v4_, mutator_}, {v4, v6_, mutator_}},
       scope_,
       "recovery_targets_invalid"},
      {"paths equal ignoring case",
       {{v4, v4_, mutator_}, {v6, upper, mutator_}},
       scope_,
       "recovery_targets_invalid"},
      {"no mutator", {{v4, v4_, nullptr}}, scope_, "recovery_targets_invalid"},
      {"an unknown family", {{"inet", v4_, mutator_}}, scope_, "recovery_targets_invalid"},
      {"no target", {}, scope_, "recovery_scope_invalid"},
      {"three targets",
       {{v4, v4_, mutator_}, {v6, v6_, mutator_}, {v6, v6_, mutator_}},
       scope_,
       "recovery_scope_invalid"},
      {"an invalid scope", {{v4, v4_, mutator_}}, bad_scope, "recovery_scope_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acquired_ = 0;
    auto out = RecoverDNSSet(ctx_, c.scope, c.targets, true, CountingAcquire());
    EXPECT_EQ(out.report.Blocker, c.blocker);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->Is(ErrRecoveryInvalid)) << out.error->Text();
    // Zero shows that the input was rejected before the lifecycle was asked for.
    EXPECT_EQ(acquired_, 0);
  }
  auto none = RecoverDNSSet(ctx_, scope_, Targets(), true, nullptr);
  EXPECT_EQ(none.report.Blocker, "recovery_scope_invalid");
}

TEST_F(DNSRecoveryTest, TheLifecycleMustBeExclusive) {
  // The acquirer's own error must come through unchanged under the set's blocker.
  auto refused =
      RecoverDNSSet(ctx_, scope_, Targets(), true, [](const Context&) -> Result<DNSRelease> {
        return Error("network_lifecycle_session_active");
      });
  EXPECT_EQ(refused.report.Blocker, "lifecycle_not_exclusive");
  EXPECT_EQ(refused.error->Text(), "network_lifecycle_session_active");
  // Success with an empty release is refused as well, since nothing could give the lifecycle back.
  auto empty = RecoverDNSSet(ctx_, scope_, Targets(), true,
                             [](const Context&) -> Result<DNSRelease> { return DNSRelease(); });
  EXPECT_EQ(empty.report.Blocker, "lifecycle_not_exclusive");
  EXPECT_TRUE(empty.error->Is(ErrRecoveryInvalid));

  // The acquire would succeed here, so the ended context alone causes the blocker.
  ScopedContext ended = WithCancel(ctx_);
  ended.cancel.Cancel();
  auto cancelled = RecoverDNSSet(ended.ctx, scope_, Targets(), true, HeldLifecycleAcquire());
  EXPECT_EQ(cancelled.report.Blocker, "cancelled");
  EXPECT_TRUE(cancelled.error.has_value());
}

TEST_F(DNSRecoveryTest, AnUnreadableJournalIsNeverTakenForAbsence) {
  std::filesystem::create_directories(v4_->Path().parent_path());
  // An opening brace alone exists as a file but does not parse, which must not be treated like
  // having no journal.
  std::ofstream(v4_->Path()) << "{";
  auto out = RecoverDNSSet(ctx_, scope_, Targets(), true, HeldLifecycleAcquire());
  EXPECT_EQ(out.report.Blocker, "journal_unreadable");
  EXPECT_TRUE(out.error->Is(ErrRecoveryInvalid)) << out.error->Text();
  // The damaged file stays in place; clearing it would lose the only trace of the takeover.
  EXPECT_TRUE(std::filesystem::exists(v4_->Path()));

  // The single-family entry point reaches the same blocker. Its report has no id, because no
  // record could be read.
  auto one = ReconcileDNSRecovery(ctx_, v4_, mutator_, true);
  EXPECT_EQ(Doc(DNSRecoveryReportJSON(one.report)),
            R"({"schema":1,"scope":"dns_recovery","state":"blocked","restored":false,)"
            R"("cleared":false,"blocker":"journal_unreadable"})");
  // The journal is still unreadable here, yet the missing mutator is what gets reported, so
  // dependencies are checked before the journal is loaded.
  auto missing = ReconcileDNSRecovery(ctx_, v4_, nullptr, true);
  EXPECT_EQ(missing.report.Blocker, "dependency_unavailable");
  EXPECT_TRUE(missing.error->Is(ErrRecoveryInvalid));
}

}  // namespace
}  // namespace vantora::networkhost::dns
