/*
 * Runs the inactive-DNS reader, the absence decision, the set retirement and the journal's own
 * ClearInactive against a seeded machine, with journals in files under a temporary root. The
 * fixture starts without the tunnel interface, so tests add a registry leftover, another interface
 * table or a journal to reach the outcome they want. Fault rules change the registry while the
 * system reader is looking, and lambda readers give answers or side effects that the system reader
 * would not. The retirement tests check the journals left on disk as well as the returned blocker,
 * since a refused retirement must keep them.
 */
#include "client/runtime/networkhost/dns/inactive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/inactive_system.h"
#include "client/runtime/networkhost/dns/machine_test_support.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;
using nlohmann::json;
using testing::Config;
using testing::IPv4Record;
using testing::SetNameServer;

// The IPv4 takeover of an interface that had no servers of its own.
DNSRecoveryRecord BareRecord(std::string_view family = kFamilyIPv4) {
  // Only the two configurations are replaced. The ID stays that of IPv4Record for either family,
  // which lets one scope cover both journals.
  DNSRecoveryRecord record = IPv4Record(2, kStageApplied);
  record.Plan.Before = Config(family, kOriginAutomatic);
  record.Plan.Desired =
      Config(family, kOriginStatic, {family == kFamilyIPv6 ? "fd00::53" : "198.18.0.53"});
  return record;
}

// Members are built in declaration order and destroyed in reverse, so the temporary root outlives
// the journal objects whose files lie under it.
class InactiveDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeedInterfaces(/*with_tunnel=*/false);
    v4_ = *NewDNSRecoveryJournal(root_.path() / "data" / kIPv4JournalName);
    v6_ = *NewDNSRecoveryJournal(root_.path() / "data" / kIPv6JournalName);
  }

  std::vector<DNSRecoveryTarget> Targets() {
    // The mutator is null on purpose: retirement writes no DNS setting and must accept targets
    // without one.
    return {{std::string(kFamilyIPv4), v4_, nullptr}, {std::string(kFamilyIPv6), v6_, nullptr}};
  }

  // Takes a record through the journal's own steps: Begin stores it at the intent stage, and
  // MarkApplied then moves it on if the applied stage was asked for. A failed ASSERT here leaves
  // only this helper, so the calling test goes on.
  void Write(DNSRecoveryJournal& journal, const DNSRecoveryRecord& record) {
    DNSRecoveryRecord intent = record;
    intent.Stage = std::string(kStageIntent);
    ASSERT_TRUE(journal.Begin(intent));
    if (record.Stage == kStageApplied) {
      ASSERT_TRUE(journal.MarkApplied(ctx_, intent));
    }
  }

  // An absent journal and a failed load both come back empty, but the failed load also fails the
  // test, so an empty result in a passing test means absent.
  std::optional<DNSRecoveryRecord> Loaded(const DNSRecoveryJournal& journal) {
    auto loaded = journal.Load();
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
  std::shared_ptr<DNSRecoveryJournal> v4_;
  std::shared_ptr<DNSRecoveryJournal> v6_;
  // Built from the same ID and tunnel identity as the records; a record that differs in its ID is
  // foreign to this scope.
  DNSRecoveryScope scope_{std::string(IPv4Record().ID), std::string(testing::kTunnelID),
                          testing::kTunnelIndex};
  InactiveDNSReader reader_ = SnapshotInactiveDNS;
};

TEST_F(InactiveDNSTest, APresentInterfaceIsReportedWithoutReadingItsKey) {
  testing::SeedInterfaces(/*with_tunnel=*/true);
  // A profile list would fail any read of the key.
  testing::SetTunnelValue(kFamilyIPv4, "ProfileNameServer",
                          {{"type", "REG_SZ"}, {"data", "1.1.1.1"}});
  auto seen = SnapshotInactiveDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_EQ(*seen, InactiveDNSSnapshot{});

  // With a journal on disk the false below comes from the observed interface, not from the
  // shortcut for a set without journals.
  Write(*v4_, BareRecord());
  auto inactive = dnsTargetsInactive(ctx_, scope_, Targets(), reader_);
  ASSERT_TRUE(inactive.has_value()) << inactive.error().Text();
  EXPECT_FALSE(*inactive);
}

TEST_F(InactiveDNSTest, AnAbsentInterfaceShowsWhatItLeftBehind) {
  auto none = SnapshotInactiveDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  // No key was seeded for the family, so absence is proven and the configuration stays empty.
  EXPECT_EQ(*none, (InactiveDNSSnapshot{.InterfaceAbsent = true}));

  SetNameServer(kFamilyIPv6, "fd00::53");
  auto left = SnapshotInactiveDNS(ctx_, Config(kFamilyIPv6, kOriginAutomatic));
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  // The selector said automatic, yet the answer is static: the identity comes from the selector,
  // but the origin and servers come from the key.
  EXPECT_EQ(*left,
            (InactiveDNSSnapshot{true, true, Config(kFamilyIPv6, kOriginStatic, {"fd00::53"})}));
}

TEST_F(InactiveDNSTest, AbsenceIsProvenOnlyByATableThatNamesItsInterfacesClearly) {
  using inventory::testing::Nic;
  struct Case {
    const char* name;
    json interfaces;
    const Error& want;
  };
  // The first two rows match the selector by index alone or by id alone, so they are conflicts. In
  // the third the uplink id appears at indexes 3 and 4, which the uniqueness check refuses before
  // a row is compared with the selector.
  const std::vector<Case> cases = {
      {"the index taken by another adapter",
       json::array({Nic(testing::kTunnelIndex, testing::kUplinkID)}), ErrDNSOwnershipConflict},
      {"the adapter under another index",
       json::array({Nic(testing::kUplinkIndex, testing::kUplinkID), Nic(40, testing::kTunnelID)}),
       ErrDNSOwnershipConflict},
      {"one adapter under two indexes",
       json::array({Nic(3, testing::kUplinkID), Nic(4, testing::kUplinkID)}),
       inventory::ErrInterfaceIdentityUnavailable},
      {"an empty table", json::array(), inventory::ErrInterfaceIdentityUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the table seeded by SetUp, so each case sees only its own rows.
    inventory::testing::SeedMachine(c.interfaces, json::array(), json::array(), json::array());
    auto seen = SnapshotInactiveDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
    ASSERT_FALSE(seen.has_value());
    EXPECT_TRUE(seen.error().Is(c.want)) << seen.error().Text();
  }
}

TEST_F(InactiveDNSTest, TheTwoLooksMustAgree) {
  struct Case {
    const char* name;
    platform::FaultRule rule;
  };
  const std::string key = testing::TunnelKey(kFamilyIPv4);
  // Each change has to land after the first look has read the key, or both looks would agree. New
  // servers are caught by comparing the configurations, a removed key by ConfigurationPresent
  // going from true to false.
  const std::vector<Case> cases = {
      {"the servers change",
       platform::MutateRule(
           "registry.query_value", 3,
           json({{"set_value",
                  {{"key", key}, {"name", "NameServer"}, {"type", "REG_SZ"}, {"data", "9.9.9.9"}}}})
               .dump())},
      {"the key is removed",
       platform::MutateRule("registry.open_key", 3, json({{"delete_key", key}}).dump())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's rule and its damage to the key must both be undone. The server is seeded
    // before the new rule is added, so that the rule acts on the reader's calls only.
    ASSERT_TRUE(platform::ClearFaultRules());
    SetNameServer(kFamilyIPv4, "198.18.0.53");
    ASSERT_TRUE(platform::AddFaultRule(c.rule));
    auto seen = SnapshotInactiveDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
    ASSERT_FALSE(seen.has_value());
    EXPECT_TRUE(seen.error().Is(ErrDNSOwnershipConflict)) << seen.error().Text();
  }
  // A profile list left behind is a setting nobody here can own.
  ASSERT_TRUE(platform::ClearFaultRules());
  testing::SetTunnelValue(kFamilyIPv4, "ProfileNameServer",
                          {{"type", "REG_SZ"}, {"data", "1.1.1.1"}});
  auto profile = SnapshotInactiveDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
  // The error comes from reading the configuration in the first look and is passed on unchanged,
  // so the comparison of two looks is not reached.
  EXPECT_TRUE(profile.error().Is(ErrDNSNativeUnavailable)) << profile.error().Text();
}

struct RetireCase {
  const char* name;
  DNSRecoveryRecord record;             // of both families, IPv6 adapted
  std::optional<std::string> leftover;  // NameServer left for IPv4; unset: no key at all
  std::string blocker;                  // empty: both journals retired
  // Must be set whenever blocker is not empty, because the test loop dereferences it in that
  // branch.
  std::optional<Error> error;
};

TEST_F(InactiveDNSTest, JournalsAreRetiredOnlyWhenTheLeftoverIsTheOldSetting) {
  DNSRecoveryRecord with_servers = IPv4Record(2, kStageApplied);  // before: automatic, listed
  DNSRecoveryRecord was_static = BareRecord();
  was_static.Plan.Before = Config(kFamilyIPv4, kOriginStatic, {"192.168.1.1"});
  const std::vector<RetireCase> cases = {
      {"no key, before had no servers", BareRecord(), std::nullopt, "", std::nullopt},
      {"no key, before was automatic with servers", with_servers, std::nullopt,
       "persisted_dns_unresolved", ErrRecoveryBlocked},
      {"no key, before was static", was_static, std::nullopt, "persisted_dns_unresolved",
       ErrRecoveryBlocked},
      {"the key shows before", was_static, "192.168.1.1", "", std::nullopt},
      {"the key shows automatic before", with_servers, "", "", std::nullopt},
      {"the key still shows desired", BareRecord(), "198.18.0.53", "persisted_dns_unresolved",
       ErrRecoveryPending},
      {"the key shows somebody else's", BareRecord(), "9.9.9.9", "persisted_dns_unresolved",
       ErrDNSOwnershipConflict},
  };
  for (const RetireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A blocked case leaves its journals on disk, so they are removed before the next case begins
    // its own. Errors are ignored because the first case has no files to remove.
    IgnoreError(fs::RemoveFile(v4_->Path(), true));
    IgnoreError(fs::RemoveFile(v6_->Path(), true));
    testing::RemoveTunnelKey(kFamilyIPv4);
    if (c.leftover) SetNameServer(kFamilyIPv4, *c.leftover);
    // This family has no key and a before without servers, so it could be retired alone. A blocker
    // therefore comes from the IPv4 journal.
    DNSRecoveryRecord v6_record = BareRecord(kFamilyIPv6);
    Write(*v4_, c.record);
    Write(*v6_, v6_record);

    // True even for the cases blocked below: this question covers only the interface's absence,
    // while the leftover setting is judged during retirement.
    auto inactive = dnsTargetsInactive(ctx_, scope_, Targets(), reader_);
    ASSERT_TRUE(inactive.has_value()) << inactive.error().Text();
    EXPECT_TRUE(*inactive);

    int released = 0;
    auto out = RetireInactiveDNSSet(
        ctx_, scope_, Targets(), reader_,
        [&](const Context&) -> Result<DNSRelease> { return DNSRelease([&] { ++released; }); });
    // One release is expected on success and on refusal alike, and it has happened by the time the
    // call returns.
    EXPECT_EQ(released, 1);
    EXPECT_EQ(out.report.Blocker, c.blocker);
    if (c.blocker.empty()) {
      EXPECT_FALSE(out.error) << out.error->Text();
      // Compares the full text, so key order counts too. Both families carry the same id, and
      // restored stays false although cleared is true.
      EXPECT_EQ(*DNSRecoverySetReportJSON(out.report).Dump(),
                R"({"schema":1,"scope":"inactive_dns_retirement","state":"clear","completed":2,)"
                R"("families":[{"schema":1,"scope":"inactive_dns_retirement",)"
                R"("id":"tx-0123456789abcdef0123456789abcdef","state":"clear","restored":false,)"
                R"("cleared":true},{"schema":1,"scope":"inactive_dns_retirement",)"
                R"("id":"tx-0123456789abcdef0123456789abcdef","state":"clear","restored":false,)"
                R"("cleared":true}]})");
      EXPECT_FALSE(Loaded(*v4_));
      EXPECT_FALSE(Loaded(*v6_));
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->Is(*c.error)) << out.error->Text();
      EXPECT_TRUE(out.report.Families.empty());
      // The admission pass stops before anything is removed, the other family included.
      EXPECT_EQ(Loaded(*v4_), c.record);
      EXPECT_EQ(Loaded(*v6_), v6_record);
    }
  }
}

// The two calls answer differently on an empty set: the decision is false because no journal names
// an interface to look for, while retirement is clear with both targets completed. The families
// list is left out of the JSON when it is empty.
TEST_F(InactiveDNSTest, NothingToRetireIsClear) {
  auto inactive = dnsTargetsInactive(ctx_, scope_, Targets(), reader_);
  ASSERT_TRUE(inactive.has_value());
  EXPECT_FALSE(*inactive);
  auto out = RetireInactiveDNSSet(ctx_, scope_, Targets(), reader_, HeldLifecycleAcquire());
  EXPECT_FALSE(out.error);
  EXPECT_EQ(*DNSRecoverySetReportJSON(out.report).Dump(),
            R"({"schema":1,"scope":"inactive_dns_retirement","state":"clear","completed":2})");
}

TEST_F(InactiveDNSTest, ForeignJournalsAndSplitObservationsAreConflicts) {
  DNSRecoveryRecord foreign = BareRecord();
  // The ID alone differs; interface and plan still fit the scope, so the conflict can come only
  // from the transaction.
  foreign.ID = "tx-another-transaction";
  Write(*v4_, foreign);
  auto inactive = dnsTargetsInactive(ctx_, scope_, Targets(), reader_);
  EXPECT_TRUE(inactive.error().Is(ErrDNSOwnershipConflict));
  auto out = RetireInactiveDNSSet(ctx_, scope_, Targets(), reader_, HeldLifecycleAcquire());
  EXPECT_EQ(out.report.Blocker, "inactive_scope_conflict");
  EXPECT_EQ(Loaded(*v4_), foreign);

  // The foreign journal has to go first, or its scope conflict would give the same error and hide
  // the one from the split answers.
  ASSERT_TRUE(fs::RemoveFile(v4_->Path(), false));
  Write(*v4_, BareRecord());
  Write(*v6_, BareRecord(kFamilyIPv6));
  // One family's interface gone, the other's there: no answer can be trusted.
  InactiveDNSReader split = [](const Context&,
                               const DNSConfiguration& selector) -> Result<InactiveDNSSnapshot> {
    return InactiveDNSSnapshot{.InterfaceAbsent = selector.Family == kFamilyIPv4};
  };
  // IPv4 is asked first and answers absent, then IPv6 answers present. The second answer
  // contradicts the first, and the set gets an error instead of either value.
  inactive = dnsTargetsInactive(ctx_, scope_, Targets(), split);
  EXPECT_TRUE(inactive.error().Is(ErrDNSOwnershipConflict));
  // Two journals are on disk, but without a reader the function answers false before it loads
  // them.
  EXPECT_FALSE(*dnsTargetsInactive(ctx_, scope_, Targets(), nullptr));
}

TEST_F(InactiveDNSTest, AJournalThatChangesWhileItIsObservedIsKept) {
  const DNSRecoveryRecord record = BareRecord();
  Write(*v4_, record);
  DNSRecoveryRecord other = record;
  other.Plan.Desired = Config(kFamilyIPv4, kOriginStatic, {"198.18.0.54"});
  const std::string doc = *encodeDNSRecoveryRecord(other);
  const std::filesystem::path path = v4_->Path();
  InactiveDNSReader rewriting = [&](const Context& ctx, const DNSConfiguration& selector) {
    // The temporary stream closes at the end of this statement, so the new document is in the file
    // before the look starts. The rewrite thus falls inside ClearInactive's own observation.
    std::ofstream(path, std::ios::trunc) << doc;
    return SnapshotInactiveDNS(ctx, selector);
  };
  Status cleared = v4_->ClearInactive(ctx_, record, rewriting);
  EXPECT_TRUE(cleared.error().Is(ErrRecoveryStale)) << cleared.error().Text();
  // The newer record survives. Removing it would lose the only account of a change that the caller
  // has not judged.
  EXPECT_EQ(Loaded(*v4_), other);

  // These two refused calls must leave the file alone, since the successful clear below still
  // needs it. That one passes because its record equals the stored one and its reader changes
  // nothing.
  EXPECT_TRUE(v4_->ClearInactive(ctx_, other, nullptr).error().Is(ErrRecoveryInvalid));
  DNSRecoveryRecord invalid = other;
  invalid.Plan.Before.InterfaceID = "not-an-id";
  EXPECT_TRUE(v4_->ClearInactive(ctx_, invalid, reader_).error().Is(ErrRecoveryInvalid));
  ASSERT_TRUE(v4_->ClearInactive(ctx_, other, reader_));
  EXPECT_FALSE(Loaded(*v4_));
}

// No journals are written here, so without these checks the calls would end clear, as an empty set
// does. Each blocker shows that the refusal comes before the journals matter.
TEST_F(InactiveDNSTest, PreconditionsOfARetirement) {
  const std::string v4(kFamilyIPv4);
  auto no_reader = RetireInactiveDNSSet(ctx_, scope_, Targets(), nullptr, HeldLifecycleAcquire());
  EXPECT_EQ(no_reader.report.Blocker, "inactive_scope_invalid");
  // Two different journals under one family label: the count of two is allowed, so the scope check
  // passes and the target check has to refuse.
  auto same_family = RetireInactiveDNSSet(ctx_, scope_, {{v4, v4_, nullptr}, {v4, v6_, nullptr}},
                                          reader_, HeldLifecycleAcquire());
  EXPECT_EQ(same_family.report.Blocker, "inactive_targets_invalid");
  EXPECT_TRUE(same_family.error->Is(ErrRecoveryInvalid));
  // The refusal carries an error of the lifecycle's own, and the report still names the blocker
  // that belongs to this step.
  auto refused = RetireInactiveDNSSet(ctx_, scope_, Targets(), reader_,
                                      [](const Context&) -> Result<DNSRelease> {
                                        return Error("network_lifecycle_session_active");
                                      });
  EXPECT_EQ(refused.report.Blocker, "lifecycle_not_exclusive");
}

}  // namespace
}  // namespace vantora::networkhost::dns
