/*
 * Runs the DNS policy reader, the evaluation and the guard against a registry and network state
 * seeded under a temporary machine root. The fixture lays down one interface with an IPv4 default
 * route, and a test adds the registry values or routes it needs before it reads. Inventories then
 * go through the evaluation, where both the blockers and their order are checked. The last test
 * drives the guard with hand-written readers and enforcement steps to show when it reads, when it
 * enforces and whose error it returns.
 */
#include "client/runtime/networkhost/dns/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/reg_patch.h"

namespace vantora::networkhost::dns {
namespace {

using nlohmann::json;

const std::string kPolicyKey = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
const std::string kLocalRules =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

// The type travels with the number because the reader accepts a REG_DWORD alone; the wrong-type
// cases below write the same JSON shape with another type.
json DwordValue(uint32_t v) { return {{"type", "REG_DWORD"}, {"data", v}}; }

// The interface id is in lower case and the index is above zero, which the guard demands; the
// guard test spoils one of the two at a time.
const DNSRecoveryScope kScope{"0123456789abcdef0123456789abcdef",
                              "0a1b2c3d-0000-4000-8000-000000000001", 12};

// Gives each test its own machine state, with a network that has no IPv6 route, so a test that
// seeds nothing more meets registry blockers only.
class DNSPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::net_test::NetSeed()
                    .Interface({.index = 8})
                    .Route({.destination = "0.0.0.0/0", .index = 8, .next_hop = "192.168.1.1"})
                    .Apply(Context::Background()));
  }
  // The two values have opposite senses: one disables with 1, the other enables with 1 and so must
  // be 0. Rule tables stay absent, which counts as zero rules.
  void Compatible() {
    ASSERT_TRUE(platform::SeedRegistry(
        {{kPolicyKey,
          {{"DisableSmartNameResolution", DwordValue(1)}, {"EnableMulticast", DwordValue(0)}}}}));
  }
  Status Read(DNSPolicyInventory& inv) {
    return SnapshotWindowsDNSPolicy(Context::Background(), inv);
  }

  // A member is constructed before SetUp runs, so the seeds there already land in this root.
  platform::machine_test::TempMachineRoot root_;
};

// Absent values are findings and not read errors: the read succeeds, and the evaluation turns each
// absence into a blocker.
TEST_F(DNSPolicyTest, NoDNSClientKeyBlocksParallelResolutionAndLLMNR) {
  DNSPolicyInventory inv;
  ASSERT_TRUE(Read(inv));
  EXPECT_FALSE(inv.SmartNameResolution.Present);
  EXPECT_FALSE(inv.Multicast.Present);
  EXPECT_TRUE(inv.IPv6Safe);
  DNSPolicyReport report = EvaluateDNSPolicyInventory(inv);
  EXPECT_EQ(report.Blockers, (std::vector<std::string>{"parallel_name_resolution_not_disabled",
                                                       "llmnr_not_disabled"}));
  EXPECT_FALSE(report.NativeCompatible);
  EXPECT_TRUE(report.EnforcementRequired);
  EXPECT_EQ(report.Scope, "dns_policy_inventory");
}

TEST_F(DNSPolicyTest, TheCompatibleStateHasNoBlockers) {
  Compatible();
  DNSPolicyInventory inv;
  ASSERT_TRUE(Read(inv));
  DNSPolicyReport report = EvaluateDNSPolicyInventory(inv);
  EXPECT_TRUE(report.Blockers.empty());
  EXPECT_TRUE(report.NativeCompatible);
}

// The third place in the list belongs to the rule tables, whichever of their two blockers applies.
TEST_F(DNSPolicyTest, AllFourFailingAreReportedInOrder) {
  ASSERT_TRUE(platform::SeedRegistry(
      {{kPolicyKey,
        {{"DisableSmartNameResolution", DwordValue(0)}, {"EnableMulticast", DwordValue(1)}}},
       {kPolicyKey + "\\DnsPolicyConfig\\Rule", json::object()}}));
  // The IPv6 default route covers 2000::/3, so it alone is enough to make IPv6Safe false.
  ASSERT_TRUE(platform::net_test::NetSeed()
                  .Interface({.index = 8, .metric6 = 25})
                  .Route({.destination = "::/0", .index = 8, .next_hop = "fe80::1%8"})
                  .Apply(Context::Background()));
  DNSPolicyInventory inv;
  Status read = Read(inv);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(inv.GroupRules, 1);
  EXPECT_FALSE(inv.IPv6Safe);
  EXPECT_EQ(EvaluateDNSPolicyInventory(inv).Blockers,
            (std::vector<std::string>{"parallel_name_resolution_not_disabled", "llmnr_not_disabled",
                                      "nrpt_override_present", "unmanaged_ipv6_egress"}));
  // One group rule is still counted here, yet the negative local count wins: the entry at index 2
  // changes from override to invalid.
  inv.LocalRules = -1;
  EXPECT_EQ(EvaluateDNSPolicyInventory(inv).Blockers[2], "nrpt_inventory_invalid");
}

TEST_F(DNSPolicyTest, ValuesOfTheWrongTypeAndTooManyRulesFailTheReader) {
  struct Case {
    std::string name;
    json seed;
    bool ok;
    // DisableSmartNameResolution is absent in both cases, which is no failure, so the refusal
    // comes from the type of EnableMulticast. Even a QWORD or a string that holds 0 is refused.
    int64_t local_rules = 0;
  } cases[] = {
      {"EnableMulticast as REG_QWORD 0",
       {{kPolicyKey, {{"EnableMulticast", {{"type", "REG_QWORD"}, {"data", 0u}}}}}},
       false},
      {"EnableMulticast as REG_SZ",
       {{kPolicyKey, {{"EnableMulticast", {{"type", "REG_SZ"}, {"data", "0"}}}}}},
       false},
  };
  for (const Case& c : cases) {
    platform::machine_test::TempMachineRoot root;
    ASSERT_TRUE(platform::SeedRegistry(c.seed));
    DNSPolicyInventory inv;
    Status s = Read(inv);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), "dns_policy_unconfirmed") << c.name;
  }
  // Both sides of the limit: 1024 rule keys are still counted and reported as an override, 1025
  // make the read itself fail.
  for (int count : {1024, 1025}) {
    platform::machine_test::TempMachineRoot root;
    // The fresh root does not hold what SetUp seeded, so the network has to be laid down again for
    // the read to get through.
    ASSERT_TRUE(platform::net_test::NetSeed().Interface({.index = 8}).Apply(Context::Background()));
    json seed = json::object();
    for (int i = 0; i < count; ++i) seed[kLocalRules + "\\R" + std::to_string(i)] = json::object();
    ASSERT_TRUE(platform::SeedRegistry(seed));
    DNSPolicyInventory inv;
    Status s = Read(inv);
    EXPECT_EQ(static_cast<bool>(s), count == 1024);
    if (count == 1024) {
      EXPECT_EQ(inv.LocalRules, 1024);
      // The IPv6 blocker would come after this one, so finding it last also shows that no IPv6
      // route was reported.
      EXPECT_EQ(EvaluateDNSPolicyInventory(inv).Blockers.back(), "nrpt_override_present");
    }
  }
}

// Each rule table's keys are counted from its key's information; a count the reader cannot
// read is a failure, never "no rules".
TEST_F(DNSPolicyTest, RuleKeysAreCountedAndAnUnreadableCountFailsTheReader) {
  const std::string group = kPolicyKey + "\\DnsPolicyConfig";
  struct Case {
    std::string name;
    // -1 leaves the table's key out altogether, 0 creates it without subkeys, and a higher number
    // adds that many subkeys. The first two must both read as zero.
    int group_rules;
    int local_rules;
    std::string unreadable;  // the table whose key information cannot be read
  } cases[] = {
      {"no tables", -1, -1, ""},
      {"empty tables", 0, 0, ""},
      {"group rules", 3, 0, ""},
      {"local rules", 0, 2, ""},
      {"both", 1, 5, ""},
      {"group table unreadable", 3, 0, "Windows NT\\DNSClient\\DnsPolicyConfig"},
      {"local table unreadable", 0, 2, "Parameters\\DnsPolicyConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::machine_test::TempMachineRoot root;
    ASSERT_TRUE(platform::net_test::NetSeed().Interface({.index = 8}).Apply(Context::Background()));
    json seed = {{kPolicyKey, json::object()}};
    // With a count of 3 the table key and its subkeys R0, R1 and R2 are seeded; with -1 neither
    // the condition nor the loop does anything.
    for (const auto& [table, count] : {std::pair{group, c.group_rules}, {kLocalRules, c.local_rules}}) {
      if (count >= 0) seed[table] = json::object();
      for (int i = 0; i < count; ++i) seed[table + "\\R" + std::to_string(i)] = json::object();
    }
    ASSERT_TRUE(platform::SeedRegistry(seed));
    if (!c.unreadable.empty()) {
      platform::FaultRule denied =
          platform::FailRule("registry.query_info_key", win::kErrorAccessDenied);
      // Both tables end in DnsPolicyConfig, so the pattern includes the parent key to make only
      // one of them unreadable.
      denied.match = c.unreadable;
      ASSERT_TRUE(platform::AddFaultRule(denied));
    }
    DNSPolicyInventory inv;
    Status s = Read(inv);
    if (!c.unreadable.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "dns_policy_unconfirmed");
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    // Turns the -1 of an absent table into the 0 that the reader reports for it.
    EXPECT_EQ(inv.GroupRules, std::max(c.group_rules, 0));
    EXPECT_EQ(inv.LocalRules, std::max(c.local_rules, 0));
  }
}

TEST_F(DNSPolicyTest, TheGuardAdmitsOnlyAnUnchangedCompatibleState) {
  Compatible();
  int enforced = 0;
  DNSPolicyEnforcement ok = [&](const Context&, const DNSRecoveryScope&) -> Status {
    ++enforced;
    return OkStatus();
  };
  // The compatible state is read before and after the step, and the step itself runs exactly once.
  EXPECT_TRUE(guardDNSPolicy(Context::Background(), kScope, SnapshotWindowsDNSPolicy, ok));
  EXPECT_EQ(enforced, 1);

  // Refused before anything is read.
  DNSRecoveryScope upper = kScope;
  upper.InterfaceID = "0A1B2C3D-0000-4000-8000-000000000001";
  DNSRecoveryScope zero = kScope;
  zero.InterfaceIndex = 0;
  int reads = 0;
  // Wraps the real reader, so the count shows whether a refusal came before the first read.
  DNSPolicyReader counting = [&](const Context& c, DNSPolicyInventory& inv) {
    ++reads;
    return SnapshotWindowsDNSPolicy(c, inv);
  };
  // Three refusals that need no machine state: an interface id in upper case, an interface index
  // of zero and a missing enforcement step.
  EXPECT_FALSE(guardDNSPolicy(Context::Background(), upper, counting, ok));
  EXPECT_FALSE(guardDNSPolicy(Context::Background(), zero, counting, ok));
  EXPECT_FALSE(guardDNSPolicy(Context::Background(), kScope, counting, nullptr));
  EXPECT_EQ(reads, 0);

  // The enforcement's own error comes back as it is.
  Status own = guardDNSPolicy(
      Context::Background(), kScope, counting,
      [](const Context&, const DNSRecoveryScope&) -> Status { return Error("enforce_failed"); });
  EXPECT_EQ(own.error().Text(), "enforce_failed");

  // Another program adds an NRPT rule while the enforcement runs.
  DNSPolicyEnforcement racing = [&](const Context&, const DNSRecoveryScope&) -> Status {
    return platform::SeedRegistry({{kLocalRules + "\\Planted", json::object()}});
  };
  // The first read is compatible and the second finds one local rule, so the guard refuses
  // although the enforcement succeeded. The planted key stays in the registry, so a guard call
  // that expects admission has to come before this one.
  Status raced = guardDNSPolicy(Context::Background(), kScope, SnapshotWindowsDNSPolicy, racing);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().Text(), "dns_policy_unconfirmed");

  EXPECT_FALSE(BuildWindowsDNSPolicyAdmission(nullptr));
}

}  // namespace
}  // namespace vantora::networkhost::dns
