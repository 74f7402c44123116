#include "client/runtime/networkhost/dns/barrier_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/context/clock.h"

#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/reg_patch.h"
#include "client/runtime/platform/wmi/emulated_table.h"

namespace vantora::networkhost::dns {
namespace {

using nlohmann::json;
namespace wmi = platform::wmi;

const DNSRecoveryScope kScopeA{"0123456789abcdef0123456789abcdef",
                               "0a1b2c3d-0000-4000-8000-000000000001", 12};
const DNSRecoveryScope kScopeB{"0123456789abcdef0123456789abcdef",
                               "0a1b2c3d-0000-4000-8000-000000000001", 13};
const std::string kGroupRules =
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";

json Field(std::string name, int cim, int vt, json value) {
  return {{"name", std::move(name)}, {"cim", cim}, {"vt", vt}, {"value", std::move(value)}};
}

// A machine whose every DNS policy source is in the state the v1 policy accepts.
void SeedCompatibleMachine() {
  ASSERT_TRUE(platform::net_test::NetSeed()
                  .Interface({.index = 8})
                  .Route({.destination = "0.0.0.0/0", .index = 8, .next_hop = "192.168.1.1"})
                  .Apply(Context::Background()));
  json adapter = {{"properties",
                   {Field("SettingID", wmi::kCimString, wmi::kVtBstr, "{A}"),
                    Field("InterfaceIndex", wmi::kCimUint32, wmi::kVtI4, 8),
                    Field("IPEnabled", wmi::kCimBoolean, wmi::kVtBool, true),
                    Field("TcpipNetbiosOptions", wmi::kCimUint32, wmi::kVtI4, 2)}}};
  ASSERT_TRUE(wmi::SeedEmulatedTable({{"adapters", {{"rows", {adapter}}}}}));
}

struct Counting {
  int barriers = 0;
  int policies = 0;
  int fail_barrier_at = 0;  // the n-th barrier call fails
};

DNSScopedCheck Barrier(Counting& c) {
  return [&c](const Context&, const DNSRecoveryScope&) -> Status {
    if (++c.barriers == c.fail_barrier_at) return Error("barrier_broken");
    return OkStatus();
  };
}

// An observation of a machine in the state the v1 policy accepts.
WindowsV1DNSObservation CompatibleObservation() {
  WindowsV1DNSObservation good;
  good.sources = {true, true, 0, 1, 1, DNSDigest{1}, DNSDigest{2}, ""};
  good.registry.Read = true;
  good.registry.PolicyContent = DNSDigest{3};
  good.registry.LocalContent = DNSDigest{4};
  return good;
}

TEST(ScopedBarrierPolicyTest, RunsBarrierPolicyBarrierForItsScopeOnly) {
  Counting c;
  DNSScopedCheck policy = [&](const Context&, const DNSRecoveryScope&) -> Status {
    ++c.policies;
    return OkStatus();
  };
  Result<DNSScopedCheck> bound = bindScopedDNSBarrierPolicy(kScopeA, Barrier(c), policy);
  ASSERT_TRUE(bound);
  EXPECT_TRUE((*bound)(Context::Background(), kScopeA));
  EXPECT_EQ(c.barriers, 2);
  EXPECT_EQ(c.policies, 1);
  EXPECT_FALSE((*bound)(Context::Background(), kScopeB));
  EXPECT_EQ(c.barriers, 2);

  // The second barrier fails after the policy ran: the barrier's own error is not passed on.
  c.fail_barrier_at = 4;
  Status second = (*bound)(Context::Background(), kScopeA);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "dns_policy_unconfirmed");
  EXPECT_EQ(c.policies, 2);

  // A context cancelled between the steps is reported as itself.
  ScopedContext scoped = WithCancel(Context::Background());
  DNSScopedCheck cancelling = [&](const Context&, const DNSRecoveryScope&) -> Status {
    scoped.cancel.Cancel();
    return OkStatus();
  };
  Result<DNSScopedCheck> cancels = bindScopedDNSBarrierPolicy(kScopeA, Barrier(c), cancelling);
  Status ended = (*cancels)(scoped.ctx, kScopeA);
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().Is(ErrDNSPolicyUnconfirmed));

  // A fault inside the policy is caught.
  Result<DNSScopedCheck> faulty = bindScopedDNSBarrierPolicy(
      kScopeA, Barrier(c),
      [](const Context&, const DNSRecoveryScope&) -> Status { throw std::runtime_error("boom"); });
  EXPECT_EQ((*faulty)(Context::Background(), kScopeA).error().Text(), "dns_policy_unconfirmed");

  EXPECT_FALSE(bindScopedDNSBarrierPolicy(kScopeA, nullptr, policy));
  DNSRecoveryScope bad = kScopeA;
  bad.InterfaceIndex = 0;
  EXPECT_FALSE(bindScopedDNSBarrierPolicy(bad, Barrier(c), policy));
}

TEST(WindowsV1PolicyTest, ACompatibleMachineBindsAndAGroupRuleFailsThePolicyForGood) {
  platform::machine_test::TempMachineRoot root;
  SeedCompatibleMachine();
  Counting c;
  WindowsV1DNSPolicy policy(ReadWindowsV1DNSObservation, Barrier(c));
  Status first = policy.verify(Context::Background(), kScopeA);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(c.barriers, 3);
  // Bound to A: B is refused without failing the policy; A runs in full again.
  EXPECT_FALSE(policy.verify(Context::Background(), kScopeB));
  EXPECT_FALSE(policy.failed());
  EXPECT_TRUE(policy.verify(Context::Background(), kScopeA));
  EXPECT_EQ(c.barriers, 6);

  ASSERT_TRUE(platform::SeedRegistry({{kGroupRules + "\\Rule1", json::object()}}));
  Status refused = policy.verify(Context::Background(), kScopeA);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dns_policy_unconfirmed");
  EXPECT_TRUE(policy.failed());
  ASSERT_TRUE(platform::ApplyRegistryPatch(json{{"delete_key", kGroupRules}}.dump()));
  EXPECT_FALSE(policy.verify(Context::Background(), kScopeA));

  // A fresh policy over the repaired machine verifies again.
  WindowsV1DNSPolicy fresh(ReadWindowsV1DNSObservation, Barrier(c));
  EXPECT_TRUE(fresh.verify(Context::Background(), kScopeA));
}

TEST(WindowsV1PolicyTest, ObservationsThatChangeOrBreakTheShapeFail) {
  const WindowsV1DNSObservation good = CompatibleObservation();
  ASSERT_TRUE(good.compatible());
  struct Case {
    std::string name;
    std::function<void(WindowsV1DNSObservation&)> change;
  } cases[] = {
      {"IPAdapters 0", [](auto& o) { o.sources.IPAdapters = 0; }},
      {"IPAdapters 1025", [](auto& o) { o.sources.IPAdapters = 1025; }},
      {"NetBIOSDisabled above IPAdapters", [](auto& o) { o.sources.NetBIOSDisabled = 2; }},
      {"a present policy tree with 0 keys", [](auto& o) { o.registry.PolicyPresent = true; }},
      {"an absent local tree with 1 value", [](auto& o) { o.registry.LocalValues = 1; }},
      {"an effective NRPT rule", [](auto& o) { o.sources.NRPTOverrides = 1; }},
      {"a local rule key", [](auto& o) { o.native.LocalRules = 1; }},
      {"a zero adapter digest", [](auto& o) { o.sources.AdapterContent = DNSDigest{}; }},
  };
  for (const Case& c : cases) {
    WindowsV1DNSObservation o = good;
    c.change(o);
    EXPECT_FALSE(o.compatible()) << c.name;
  }

  // An adapter digest that changes between the two observations fails the policy.
  int reads = 0;
  Counting barriers;
  WindowsV1DNSPolicy policy(
      [&](const Context&, WindowsV1DNSObservation& out) -> Status {
        out = good;
        if (++reads == 2) out.sources.AdapterContent = DNSDigest{9};
        return OkStatus();
      },
      Barrier(barriers));
  EXPECT_FALSE(policy.verify(Context::Background(), kScopeA));
  EXPECT_TRUE(policy.failed());
  EXPECT_EQ(barriers.barriers, 2);
}

// A run whose caller's deadline passes before its end (a health check out of time on a loaded
// machine) is refused but proves nothing against the machine: the policy is not failed, and the
// next run, with time left, verifies. The deadline passes at each step of the run in turn.
TEST(WindowsV1PolicyTest, ARunCutShortByItsCallersDeadlineDoesNotFailThePolicy) {
  const WindowsV1DNSObservation good = CompatibleObservation();
  ASSERT_TRUE(good.compatible());
  // barrier, observation, barrier, observation, barrier: the steps of one run.
  for (int ends_at = 1; ends_at <= 5; ++ends_at) {
    SCOPED_TRACE("the deadline passes during step " + std::to_string(ends_at));
    ManualClock clock;
    int steps = 0;
    auto step = [&] {
      if (++steps == ends_at) clock.Advance(std::chrono::seconds(8));
    };
    WindowsV1DNSPolicy policy(
        [&](const Context&, WindowsV1DNSObservation& out) -> Status {
          step();
          out = good;
          return OkStatus();
        },
        [&](const Context&, const DNSRecoveryScope&) -> Status {
          step();
          return OkStatus();
        });
    ScopedContext budget = WithTimeout(Context::Background(clock), std::chrono::seconds(8));
    Status cut = policy.verify(budget.ctx, kScopeA);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().Text(), "dns_policy_unconfirmed");
    EXPECT_FALSE(policy.failed());

    ScopedContext next = WithTimeout(Context::Background(clock), std::chrono::seconds(8));
    Status verified = policy.verify(next.ctx, kScopeA);
    EXPECT_TRUE(verified) << verified.error().Text();
    EXPECT_FALSE(policy.failed());
  }
}

}  // namespace
}  // namespace vantora::networkhost::dns
