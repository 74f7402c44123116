/*
 * Checks the takeover plan builders and the restore decision against tables of literal cases. Each
 * table row carries its inputs and the expected error text or decision, and a loop feeds it to the
 * function under test with the row's name as trace. Several rows break more than one rule, so that
 * the reported error also pins the order of the checks. The functions work on values alone, so no
 * emulated machine is set up here.
 */
#include "client/runtime/networkhost/dns/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using testing::Config;
using testing::Servers;

// The interface the plans are built for; kIndex + 1 below stands for some other interface.
constexpr int64_t kIndex = testing::kTunnelIndex;

// One call of BuildDNSPlan with the error text it must give.
struct PlanCase {
  std::string name;
  int64_t index;
  std::vector<netaddr::Address> desired;
  std::vector<DNSSnapshot> snapshots;
  std::string error;  // empty: success
};

// Takes BuildDNSPlan through its checks from the index down to the family match, with successes in
// between that show which inputs are skipped.
TEST(BuildDNSPlanTest, RulesInOrder) {
  const DNSSnapshot v4{kIndex, "ipv4", Servers({"192.168.1.1"})};
  // A snapshot without servers is valid and still proves that the family was observed, which is
  // what the "both families" row relies on.
  const DNSSnapshot v6{kIndex, "ipv6", {}};
  // Broken by its multicast server, yet of the right interface, so it fails as soon as the
  // snapshots are looked at.
  const DNSSnapshot bad{kIndex, "ipv4", Servers({"224.0.0.1"})};
  // Rows with two faults fix the order: a repeated server with no snapshots must give
  // dns_server_invalid, not dns_snapshot_invalid. The index 4294967296 is 2^32, one more than an
  // unsigned 32-bit index can hold.
  const std::vector<PlanCase> cases = {
      // The index is judged before anything else, even before broken servers and snapshots.
      {"index 0 first", 0, Servers({"224.0.0.1"}), {bad}, "dns_interface_invalid"},
      {"index too large", 4294967296, {}, {}, "dns_interface_invalid"},
      {"empty desired needs no snapshot", kIndex, {}, {}, ""},
      {"empty desired ignores a broken snapshot", kIndex, {}, {bad}, ""},
      {"unspecified", kIndex, Servers({"0.0.0.0"}), {v4}, "dns_server_invalid"},
      {"ipv6 unspecified", kIndex, Servers({"::"}), {v6}, "dns_server_invalid"},
      {"multicast", kIndex, Servers({"239.1.1.1"}), {v4}, "dns_server_invalid"},
      {"multicast before the count",
       kIndex,
       Servers({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
                "10.0.0.8", "ff02::1"}),
       {},
       "dns_server_invalid"},
      {"nine",
       kIndex,
       Servers({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
                "10.0.0.8", "10.0.0.9"}),
       {v4},
       "dns_server_invalid"},
      {"repeat", kIndex, Servers({"10.0.0.1", "10.0.0.1"}), {v4}, "dns_server_invalid"},
      {"repeat before snapshots",
       kIndex,
       Servers({"10.0.0.1", "10.0.0.1"}),
       {},
       "dns_server_invalid"},
      {"no snapshot", kIndex, Servers({"10.0.0.1"}), {}, "dns_snapshot_invalid"},
      {"only other interfaces",
       kIndex,
       Servers({"10.0.0.1"}),
       {{kIndex + 1, "ipv4", Servers({"10.9.9.9"})}},
       "dns_snapshot_invalid"},
      {"broken snapshot of another interface skipped",
       kIndex,
       Servers({"10.0.0.1"}),
       {{kIndex + 1, "ipv4", Servers({"224.0.0.1"})}, v4},
       ""},
      {"broken snapshot", kIndex, Servers({"10.0.0.1"}), {v4, bad}, "dns_snapshot_invalid"},
      {"two of one family", kIndex, Servers({"10.0.0.1"}), {v4, v4}, "dns_snapshot_invalid"},
      {"ipv6 server without its snapshot",
       kIndex,
       Servers({"10.0.0.1", "2001:db8::53"}),
       {v4},
       "dns_family_mismatch"},
      {"mapped server counts as ipv6",
       kIndex,
       Servers({"::ffff:10.0.0.1"}),
       {v4},
       "dns_family_mismatch"},
      {"both families", kIndex, Servers({"2001:db8::53", "10.0.0.1"}), {v6, v4}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BuildDNSPlan(c.index, c.desired, c.snapshots);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    EXPECT_EQ(plan->InterfaceIndex, c.index);
    EXPECT_EQ(plan->Desired, c.desired);
    // The expected Before is worked out from the inputs: the snapshots with the case's index, in
    // the order given. For "both families" that is v6, then v4, although the order of the servers
    // plays no part in it.
    std::vector<DNSSnapshot> own;
    // An empty desired list returns before the snapshots are read, so Before stays empty even in
    // the row that passes `bad`.
    if (!c.desired.empty()) {
      for (const auto& s : c.snapshots) {
        if (s.InterfaceIndex == c.index) own.push_back(s);
      }
    }
    EXPECT_EQ(plan->Before, own);
  }
}

// Only refusals use this row type, so `error` is never empty.
struct OwnershipCase {
  std::string name;
  DNSConfiguration before;
  std::vector<netaddr::Address> desired;
  std::string error;
};

// Shows which stage refuses. A mapped or zoned server for an ipv6 setting passes the family check
// as ipv6 and is stopped only by the validation of the finished configuration, hence
// dns_snapshot_invalid where a plain wrong family gives dns_family_mismatch.
TEST(BuildDNSOwnershipPlanTest, Refusals) {
  DNSConfiguration upper = Config("ipv4", "automatic");
  // Only the letter case makes this id invalid; the rest of the configuration is the valid
  // automatic one.
  upper.InterfaceID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const std::vector<OwnershipCase> cases = {
      {"invalid before", upper, Servers({"10.0.0.1"}), "dns_snapshot_invalid"},
      {"empty desired", Config("ipv4", "automatic"), {}, "dns_server_invalid"},
      {"nine", Config("ipv4", "automatic"),
       Servers({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
                "10.0.0.8", "10.0.0.9"}),
       "dns_server_invalid"},
      {"ipv6 server for ipv4", Config("ipv4", "automatic"), Servers({"2001:db8::53"}),
       "dns_family_mismatch"},
      {"ipv4 server for ipv6", Config("ipv6", "automatic"), Servers({"10.0.0.1"}),
       "dns_family_mismatch"},
      {"mapped server for ipv6", Config("ipv6", "automatic"), Servers({"::ffff:10.0.0.1"}),
       "dns_snapshot_invalid"},
      {"zoned server", Config("ipv6", "automatic"), Servers({"fe80::53%eth0"}),
       "dns_snapshot_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BuildDNSOwnershipPlan(c.before, c.desired);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Text(), c.error);
  }
}

// The servers go in with .54 ahead of .53 and must come out that way: order is part of a
// configuration's identity, so sorting them would later make the live setting look like somebody
// else's.
TEST(BuildDNSOwnershipPlanTest, DesiredIsBeforeMadeStaticInGivenOrder) {
  const DNSConfiguration before = Config("ipv6", "automatic", {"fe80::1", "2001:db8::1"});
  auto plan = BuildDNSOwnershipPlan(before, Servers({"2001:db8::54", "2001:db8::53"}));
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->Before, before);
  EXPECT_EQ(plan->Desired, Config("ipv6", "static", {"2001:db8::54", "2001:db8::53"}));
}

// One recorded plan and one live setting, with the decision they must lead to.
struct DecisionCase {
  std::string name;
  DNSOwnershipPlan plan;
  DNSConfiguration current;
  std::string decision;  // "blocked" with `error`
  std::string error;
};

// Walks through the three outcomes: live equals Before, live equals Desired, and everything else,
// which is blocked with the error that tells why.
TEST(DNSRestoreDecisionTest, Table) {
  const DNSConfiguration automatic = Config("ipv4", "automatic", {"192.168.1.1"});
  const DNSConfiguration previous = Config("ipv4", "static", {"9.9.9.9"});
  const DNSConfiguration ours = Config("ipv4", "static", {"198.18.0.53", "198.18.0.54"});
  // Valid in itself but for another interface index, so it must give a conflict and not a
  // validation error, both as the live setting and as the plan's Desired.
  DNSConfiguration elsewhere = ours;
  elsewhere.InterfaceIndex = 18;
  // A static setting with no servers does not validate.
  DNSConfiguration invalid = ours;
  invalid.Servers.clear();
  DNSConfiguration ours_upper = ours;
  ours_upper.InterfaceID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const std::vector<DecisionCase> cases = {
      {"live is ours", {automatic, ours}, ours, "restore", ""},
      {"automatic back with other servers",
       {automatic, ours},
       Config("ipv4", "automatic", {"10.1.1.1"}),
       "already_restored",
       ""},
      {"static back", {previous, ours}, previous, "already_restored", ""},
      {"before equals desired: never written back", {ours, ours}, ours, "already_restored", ""},
      {"ours in another order",
       {automatic, ours},
       Config("ipv4", "static", {"198.18.0.54", "198.18.0.53"}),
       "blocked",
       "dns_ownership_conflict"},
      {"somebody else's static", {automatic, ours}, previous, "blocked", "dns_ownership_conflict"},
      {"other interface index", {automatic, ours}, elsewhere, "blocked", "dns_ownership_conflict"},
      {"desired automatic", {automatic, automatic}, automatic, "blocked", "dns_ownership_conflict"},
      {"plan across interfaces",
       {automatic, elsewhere},
       automatic,
       "blocked",
       "dns_ownership_conflict"},
      {"invalid live", {automatic, ours}, invalid, "blocked", "dns_snapshot_invalid"},
      {"invalid before", {invalid, ours}, ours, "blocked", "dns_snapshot_invalid"},
      {"live id in capitals", {automatic, ours}, ours_upper, "blocked", "dns_snapshot_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decision = DNSRestoreDecision(c.plan, c.current);
    // kDecisionBlocked is only the table's marker: the function reports it as an error, so there
    // is no value to compare.
    if (c.decision == kDecisionBlocked) {
      ASSERT_FALSE(decision.has_value());
      EXPECT_EQ(decision.error().Text(), c.error);
    } else {
      ASSERT_TRUE(decision.has_value()) << decision.error().Text();
      EXPECT_EQ(*decision, c.decision);
    }
  }
}

}  // namespace
}  // namespace vantora::networkhost::dns
