// The DNS apply set against the system DNS mutator on the emulated machine: both families of the
// tunnel interface, their journals in a folder of the test's own, failures injected where the
// machine makes them (the IP helper's DNS write) or where a peer would (a journal appearing, the
// caller giving up, a resolver that answers too late).
#include "client/runtime/networkhost/dns/apply_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

using testing::NameServer;
using testing::Servers;
using testing::SetNameServer;

// The readiness check for tests where the resolver is not the subject.
DNSApplyReadiness AlwaysReady() {
  return [](const Context&, const DNSRecoveryScope&, const DNSFamily&,
            const std::vector<netaddr::Address>&) { return OkStatus(); };
}

// Seeds an emulated machine and gives each test both family journals, one observed mutator and a
// scope for the tunnel interface. Tests inject faults into the machine or act from the mutator's
// hooks, then compare the report, the name servers and the journal files.
class DNSApplySetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeedInterfaces();
    SetNameServer(kFamilyIPv4, "192.168.1.1");
    SetNameServer(kFamilyIPv6, "");
  }

  // Builds a new list on each call, so a test can spoil its copy. The journals and the mutator
  // behind the lists are shared, so hooks set on mutator_ see the reads and writes of both
  // families.
  std::vector<DNSApplyTarget> Targets() {
    return {{{std::string(kFamilyIPv4), v4_, mutator_}, Servers({"127.0.0.1"})},
            {{std::string(kFamilyIPv6), v6_, mutator_}, Servers({"fd00::53"})}};
  }
  DNSApplySetResult Apply(const Context& ctx, const DNSApplyReadiness& readiness = AlwaysReady()) {
    return ApplyDNSSet(ctx, scope_, Targets(), readiness, HeldLifecycleAcquire());
  }
  std::string Json(const DNSApplySetReport& report) {
    return DNSApplySetReportJSON(report).Dump().value();
  }
  // Looks for the files themselves, so a journal that exists but can't be read still counts as
  // present.
  bool NoJournal() {
    return !std::filesystem::exists(v4_->Path()) && !std::filesystem::exists(v6_->Path());
  }

  platform::machine_test::TempMachineRoot root_;
  // Must stay above the journals: members are initialised in order of declaration, and both
  // journal paths are built from this folder.
  fs::TestTempDir dir_;
  std::shared_ptr<DNSRecoveryJournal> v4_ =
      *NewDNSRecoveryJournal(dir_ / std::string(kIPv4JournalName));
  std::shared_ptr<DNSRecoveryJournal> v6_ =
      *NewDNSRecoveryJournal(dir_ / std::string(kIPv6JournalName));
  std::shared_ptr<testing::ObservedMutator> mutator_ =
      std::make_shared<testing::ObservedMutator>();
  DNSRecoveryScope scope_{"tx-apply", std::string(testing::kTunnelID), testing::kTunnelIndex};
  Context ctx_ = Context::Background();
};

// recoveryClear is false although all went well, because only a rollback sets it; after a commit
// the journals are meant to remain.
TEST_F(DNSApplySetTest, CommittedSetLeavesBothFamiliesAppliedAndJournaled) {
  DNSApplySetResult out = Apply(ctx_);
  ASSERT_TRUE(out.status) << out.status.error().Text();
  EXPECT_EQ(Json(out.report),
            R"({"schema":1,"scope":"dns_apply_set","phase":"committed","applied":2,)"
            R"("rolledBack":0,"recoveryClear":false})");
  EXPECT_EQ(NameServer(kFamilyIPv4), "127.0.0.1");
  EXPECT_EQ(NameServer(kFamilyIPv6), "fd00::53");
  ASSERT_EQ(out.report.Steps.size(), 2u);
  for (const auto& journal : {v4_, v6_}) {
    auto record = journal->Load();
    ASSERT_TRUE(record && record->has_value());
    EXPECT_EQ((*record)->Stage, kStageApplied);
    EXPECT_EQ((*record)->ID, "tx-apply");
  }
  // The journal keeps the setting found before the change, which is what a later recovery needs to
  // put back.
  EXPECT_EQ((*v4_->Load())->Plan.Before, testing::Config(kFamilyIPv4, kOriginStatic,
                                                         {"192.168.1.1"}));
  // The steps handed back remain usable after the call has returned and the lease is gone.
  for (const auto& step : out.report.Steps) EXPECT_TRUE(step->Verify(ctx_));
}

// The failing step counts as touched before its Apply runs, hence applied 1 but rolledBack 2.
TEST_F(DNSApplySetTest, FailureOnTheSecondFamilyRollsBothBack) {
  // The first DNS write goes through, the second fails.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(
      std::string(platform::kOpSetInterfaceDns), win::kErrorAccessDenied, /*nth=*/2)));
  // Families in the order the mutator reports their writes, which shows what was really written
  // and not just what the report claims.
  std::vector<std::string> written;
  mutator_->after_write = [&](const DNSConfiguration& c) { written.push_back(c.Family); };
  DNSApplySetResult out = Apply(ctx_);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().HasWinCode(win::kErrorAccessDenied)) << out.status.error().Text();
  EXPECT_EQ(Json(out.report),
            R"({"schema":1,"scope":"dns_apply_set","phase":"rollback","applied":1,)"
            R"("rolledBack":2,"recoveryClear":true,"blocker":"dns_apply_failed"})");
  // Steps are handed out on commit only, so a caller can't go on verifying a set that was undone.
  EXPECT_TRUE(out.report.Steps.empty());
  EXPECT_EQ(NameServer(kFamilyIPv4), "192.168.1.1");
  EXPECT_EQ(NameServer(kFamilyIPv6), "");
  EXPECT_TRUE(NoJournal());
  // The IPv4 change, then its undo; the IPv6 write never happened.
  EXPECT_EQ(written, (std::vector<std::string>{"ipv4", "ipv4"}));
}

TEST_F(DNSApplySetTest, BadInputIsRefusedBeforeAnythingIsRead) {
  auto same_family = Targets();
  same_family[1].Recovery.Family = std::string(kFamilyIPv4);
  auto case_twin = Targets();
  // The IPv4 journal's name in capitals, given to the IPv6 target: the families differ, so the
  // path clash is the only reason to refuse.
  case_twin[1].Recovery.Journal = *NewDNSRecoveryJournal(
      dir_ / ("NETWORK.DNS.IPV4.RECOVERY.JSON"));
  auto three = Targets();
  // The repeated target would also fail the target check, but the count is tested first, so the
  // blocker is the configuration one.
  three.push_back(three[0]);
  auto no_mutator = Targets();
  no_mutator[0].Recovery.Mutator = nullptr;
  DNSRecoveryScope upper_id = scope_;
  upper_id.InterfaceID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  struct Case {
    const char* name;
    DNSRecoveryScope scope;
    std::vector<DNSApplyTarget> targets;
    std::string blocker;
  } cases[] = {
      {"two targets of one family", scope_, same_family, "dns_apply_targets_invalid"},
      {"journal paths equal ignoring case", scope_, case_twin, "dns_apply_targets_invalid"},
      {"no mutator", scope_, no_mutator, "dns_apply_targets_invalid"},
      {"three targets", scope_, three, "dns_apply_configuration_invalid"},
      {"no target", scope_, {}, "dns_apply_configuration_invalid"},
      {"interface id in capitals", upper_id, Targets(), "dns_apply_configuration_invalid"},
  };
  // From the first call on, every opening of a registry key fails. A refusal that came only after
  // such a read would carry this error and not ErrRecoveryInvalid.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("registry.open_key",
                                                        win::kErrorAccessDenied, 1, 0)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DNSApplySetResult out =
        ApplyDNSSet(ctx_, c.scope, c.targets, AlwaysReady(), HeldLifecycleAcquire());
    EXPECT_EQ(out.report.Blocker, c.blocker);
    // The phase is still the report's initial one, since all of these checks come before the
    // readiness round.
    EXPECT_EQ(out.report.Phase, "prepare");
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().Is(journal::ErrRecoveryInvalid)) << out.status.error().Text();
  }
  EXPECT_TRUE(NoJournal());
}

TEST_F(DNSApplySetTest, ResolverReadyOnlyAfterItsDeadlineChangesNothing) {
  // The context runs on this clock, so the deadline passes without any real waiting.
  ManualClock clock;
  const Context ctx = Context::Background(clock);
  DNSApplySetResult out = Apply(ctx, [&](const Context& bounded, const DNSRecoveryScope&,
                                         const DNSFamily&, const std::vector<netaddr::Address>&) {
    // Nine seconds against a limit of eight: the deadline is over by the time the check returns.
    clock.Advance(kDNSReadinessTimeout + std::chrono::seconds(1));
    EXPECT_TRUE(bounded.Done());
    return OkStatus();  // says ready, but too late
  });
  EXPECT_EQ(out.report.Blocker, "dns_resolver_not_ready");
  EXPECT_EQ(out.report.Phase, "readiness");
  // The first readiness round precedes the change loop, so the late answer leads to a refusal and
  // not to a rollback.
  EXPECT_EQ(out.report.Applied, 0);
  EXPECT_FALSE(out.status);
  EXPECT_EQ(NameServer(kFamilyIPv4), "192.168.1.1");
  EXPECT_TRUE(NoJournal());
}

// Each case breaks the set at a different point after the IPv4 change and expects its own blocker,
// but the same outcome for IPv4: the old server is back and its journal is gone.
TEST_F(DNSApplySetTest, EveryFailureAfterTheFirstChangeRollsBackInFull) {
  using OnWrite = std::function<void(const DNSConfiguration& written, const CancelScope& caller)>;
  // Acts once, on the first IPv4 write (the change; the undo comes later).
  auto first_ipv4 = [](std::function<void(const CancelScope&)> act) -> OnWrite {
    // Held by pointer because the lambda is stored and copied in std::function; all copies then
    // share one flag.
    auto acted = std::make_shared<bool>(false);
    return [act, acted](const DNSConfiguration& written, const CancelScope& caller) {
      // The undo writes IPv4 as well, so without the flag the action would run again during the
      // rollback.
      if (written.Family != kFamilyIPv4 || *acted) return;
      *acted = true;
      act(caller);
    };
  };
  // The hooks receive the caller's cancel scope as an argument because each case gets a new one,
  // made after this table.
  struct Case {
    const char* name;
    std::string blocker;
    OnWrite on_write;
    DNSApplyReadiness readiness;
    OnWrite on_read = nullptr;
  };
  // Counts readiness calls for the one case that uses it. Two families take calls 1 and 2 before
  // the change; call 3 is the first probe after it and fails.
  int calls = 0;
  const std::vector<Case> cases = {
      {"an IPv6 journal appears", "journal_changed", first_ipv4([&](const CancelScope&) {
         // Appears after the IPv4 write, so the journal check before the second step finds a
         // record where none should be. The plan is rewritten for IPv6 to make it a record of that
         // family.
         DNSRecoveryRecord stray = testing::IPv4Record();
         stray.Plan.Before = testing::Config(kFamilyIPv6, kOriginAutomatic);
         stray.Plan.Desired = testing::Config(kFamilyIPv6, kOriginStatic, {"fd00::99"});
         ASSERT_TRUE(v6_->Begin(stray));
       }),
       AlwaysReady()},
      {"the caller gives up", "cancelled", nullptr, AlwaysReady(),
       // Once the IPv4 change has been read back as verified.
       [](const DNSConfiguration& read, const CancelScope& caller) {
         // Matches only the new IPv4 setting, so the read of the old one during preparation
         // doesn't cancel. The cancel is then noticed at the start of the IPv6 step.
         if (read.Family == kFamilyIPv4 && read.Origin == kOriginStatic &&
             read.Servers == Servers({"127.0.0.1"})) {
           caller.Cancel();
         }
       }},
      {"the resolver stops answering", "dns_post_apply_probe_failed", nullptr,
       [&](const Context&, const DNSRecoveryScope&, const DNSFamily&,
           const std::vector<netaddr::Address>&) -> Status {
         // Ready for both families before the change, not after it.
         return ++calls <= 2 ? OkStatus() : Status(ErrDNSNativeUnavailable);
       }},
      {"somebody else takes the setting", "dns_verify_failed",
       [](const DNSConfiguration& written, const CancelScope&) {
         // Replaces the server right after the IPv6 write, so the verification finds fd00::77
         // where fd00::53 was applied.
         if (written.Family == kFamilyIPv6) SetNameServer(kFamilyIPv6, "fd00::77");
       },
       AlwaysReady()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave a foreign IPv6 server behind, so both settings are put back before the next
    // one.
    SetNameServer(kFamilyIPv4, "192.168.1.1");
    SetNameServer(kFamilyIPv6, "");
    ScopedContext caller = WithCancel(ctx_);
    // The hooks refer to this round's case and cancel scope, so they are set anew in every round.
    mutator_->after_write = [&](const DNSConfiguration& written) {
      if (c.on_write) c.on_write(written, caller.cancel);
    };
    mutator_->after_read = [&](const DNSConfiguration& read) {
      if (c.on_read) c.on_read(read, caller.cancel);
    };
    DNSApplySetResult out =
        ApplyDNSSet(caller.ctx, scope_, Targets(), c.readiness, HeldLifecycleAcquire());
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.report.Blocker, c.blocker) << out.status.error().Text();
    EXPECT_EQ(out.report.Phase, "rollback");
    EXPECT_EQ(NameServer(kFamilyIPv4), "192.168.1.1") << "the IPv4 change is undone";
    EXPECT_FALSE(std::filesystem::exists(v4_->Path()));
    // The first case leaves its stray IPv6 journal in place, since a step never touched is not
    // rolled back; it would block the next case. Removing a file that isn't there does no harm.
    std::filesystem::remove(v6_->Path());
  }
}

// Counts acquisitions and releases over a call that ends in a rollback, then tries two ways of not
// getting the lease.
TEST_F(DNSApplySetTest, TheLeaseSpansTheWholeCallAndRefusalsNeedNoRelease) {
  int taken = 0, released = 0;
  DNSAcquire acquire = [&](const Context&) -> Result<DNSRelease> {
    ++taken;
    return DNSRelease([&] { ++released; });
  };
  // The second write fails, so the call takes its longest way out, through the undo of both
  // families.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(
      std::string(platform::kOpSetInterfaceDns), win::kErrorAccessDenied, /*nth=*/2)));
  DNSApplySetResult out = ApplyDNSSet(ctx_, scope_, Targets(), AlwaysReady(), acquire);
  EXPECT_EQ(out.report.RolledBack, 2);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(released, 1);

  // The lease holder's own error is passed on as the status, while the blocker is the same for
  // every failure to get the lease.
  DNSAcquire busy = [](const Context&) -> Result<DNSRelease> {
    return Error("network_lifecycle_session_active");
  };
  out = ApplyDNSSet(ctx_, scope_, Targets(), AlwaysReady(), busy);
  EXPECT_EQ(out.report.Blocker, "lifecycle_not_exclusive");
  EXPECT_TRUE(out.status.error().Is("network_lifecycle_session_active"));
  // An acquire that succeeds but hands over an empty release function is refused too, because the
  // lease could never be given back.
  DNSAcquire no_release = [](const Context&) -> Result<DNSRelease> { return DNSRelease(); };
  out = ApplyDNSSet(ctx_, scope_, Targets(), AlwaysReady(), no_release);
  EXPECT_EQ(out.report.Blocker, "lifecycle_not_exclusive");
  EXPECT_TRUE(out.status.error().Is(journal::ErrRecoveryInvalid));
}

}  // namespace
}  // namespace vantora::networkhost::dns
