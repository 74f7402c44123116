/*
 * Tests the audit's step order and its network observation at three levels. AuditRig replaces the
 * dependencies with recorded calls and scripted answers, which covers the one-time steps and
 * failed proofs. NetworkObservationTest seeds a private machine and checks the JSON document
 * itself. NativeAuditTest builds on that fixture and runs the prepared audit with its real lease,
 * gate and journals over a private data folder.
 */
#include "client/runtime/protected/retirement_audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/registry/registry.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;
namespace seed = networkhost::inventory::testing;

// An owner whose holding the test controls.
struct TestOwner : ProtectedBootstrapOwner {
  Status Close() override {
    closed = true;
    return OkStatus();
  }
  // Turns false once closed, so an audit that went on using a returned owner would be refused.
  bool Held() override { return held && !closed; }
  bool held = true;
  bool closed = false;
};

// Audit dependencies that record their calls and answer from the test's observations.
struct AuditRig {
  std::vector<std::string> calls;
  std::vector<std::string> observations;  // answered in turn; the last one repeats
  // Counts across all steps: Capture takes answers 0 and 1, Verify 2 and 3, Release 4 and 5.
  size_t next = 0;
  bool gate_ok = true;
  std::shared_ptr<TestOwner> owner = std::make_shared<TestOwner>();
  // The callbacks hold the address of this rig, so it has to stay where it was built while the
  // audit is in use.
  WindowsV1RetirementAudit audit{WindowsV1AuditDependencies{
      [this](const Context&) {
        calls.push_back("acquire");
        // A new owner for every acquisition, because a closed one no longer reports itself held.
        // The owner field therefore shows the latest one taken.
        owner = std::make_shared<TestOwner>();
        return ProtectedAcquired<ProtectedBootstrapOwner>{owner, OkStatus()};
      },
      [this](const Context&) -> Status {
        calls.push_back("gate");
        return gate_ok ? OkStatus() : Status(Error("recovery_required"));
      },
      [this](const Context&) -> Status {
        calls.push_back("baseline");
        return OkStatus();
      },
      [this](const Context&) -> Result<std::string> {
        calls.push_back("observe");
        // The index stops at the last entry, so {"A", "A", "B"} answers B from the third call on.
        // The list needs at least one entry, since size() - 1 would wrap around at zero.
        const std::string o = observations[std::min(next, observations.size() - 1)];
        ++next;
        return o;
      }}};
};

// Walks one audit through its whole life with an unchanging network and tries each step again
// where it is out of turn.
TEST(RetirementAudit, EachStepOnceAndInOrder) {
  const Context ctx = Context::Background();
  AuditRig r;
  r.observations = {"A"};
  // Calls made too early touch no dependency and do not use up the attempt: the same audit
  // verifies and releases successfully further down.
  EXPECT_FALSE(r.audit.Verify(ctx));
  EXPECT_FALSE(r.audit.Release(ctx));
  EXPECT_TRUE(r.calls.empty());
  ASSERT_TRUE(r.audit.Capture(ctx));
  // One acquisition, then two rounds of gate, baseline, observe, gate, baseline. Both the order
  // and the number of calls are fixed here.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"acquire", "gate", "baseline", "observe", "gate",
                                               "baseline", "gate", "baseline", "observe", "gate",
                                               "baseline"}));
  EXPECT_TRUE(r.owner->closed);  // no lease held between capture and verification
  r.calls.clear();
  // The refusal comes from the flags alone, before any owner is taken.
  EXPECT_FALSE(r.audit.Capture(ctx));
  EXPECT_TRUE(r.calls.empty());
  ASSERT_TRUE(r.audit.Verify(ctx));
  EXPECT_FALSE(r.owner->closed);  // held until released
  EXPECT_FALSE(r.audit.Capture(ctx));
  EXPECT_FALSE(r.audit.Verify(ctx));
  ASSERT_TRUE(r.audit.Release(ctx));
  EXPECT_TRUE(r.owner->closed);
  EXPECT_FALSE(r.audit.Release(ctx));
}

// Each case breaks one proof, then checks that no later step on the same audit can succeed.
TEST(RetirementAudit, ARefusedProofIsFinal) {
  const Context ctx = Context::Background();
  struct Case {
    const char* what;
    std::vector<std::string> observations;
    bool gate_ok;
    bool capture_ok;
    bool verify_ok;
  };
  // Capture compares answers 0 and 1, so {"A", "B"} fails there. {"A", "A", "B"} passes it and
  // fails in Verify, which sees B twice and compares it with the captured A.
  for (const Case& c : {
           Case{"changed between the two observations of one proof", {"A", "B"}, true, false,
                false},
           Case{"changed after the capture", {"A", "A", "B"}, true, true, false},
           Case{"a pending journal", {"A"}, false, false, false},
           Case{"an empty observation", {""}, true, false, false},
       }) {
    AuditRig r;
    r.observations = c.observations;
    r.gate_ok = c.gate_ok;
    EXPECT_EQ(bool(r.audit.Capture(ctx)), c.capture_ok) << c.what;
    Status verified = r.audit.Verify(ctx);
    EXPECT_EQ(bool(verified), c.verify_ok) << c.what;
    if (!verified) {
      EXPECT_EQ(verified.error().Text(), "protected_network_retirement_unconfirmed");
    }
    // Refused either because nothing was captured or because the single attempt is spent.
    EXPECT_FALSE(r.audit.Verify(ctx)) << c.what;
    EXPECT_FALSE(r.audit.Release(ctx)) << c.what;
    // A failed proof keeps the owner it took: the network stays owned.
    if (c.capture_ok) {
      EXPECT_FALSE(r.owner->closed) << c.what;
    }
  }
}

// Written without braces, as the inventory rows carry them; the registry path and device entries
// add the braces. The first characters 6, 7 and 8 also fix the sort order: Ethernet, tunnel,
// loopback.
constexpr char kEth[] = "6b29fc40-ca47-1067-b31d-00dd010662da";
constexpr char kTun[] = "7c29fc40-ca47-1067-b31d-00dd010662db";
constexpr char kLo[] = "8d29fc40-ca47-1067-b31d-00dd010662dc";

// A private machine with an Ethernet adapter, a loopback and, when asked, a tunnel adapter.
class NetworkObservationTest : public ::testing::Test {
 protected:
  // With tunnel_absent false there is no tunnel row at all; with true a tunnel adapter is listed
  // but marked absent. Neither choice gives a tunnel that is up.
  void Seed(bool tunnel_absent, const nlohmann::json& more_routes = nlohmann::json::array()) {
    // Type 24 is what makes the observation skip the DNS values of the second interface.
    nlohmann::json interfaces =
        nlohmann::json::array({seed::Nic(12, kEth), seed::Nic(1, kLo, {{"type", 24}})});
    nlohmann::json devices = nlohmann::json::array({seed::Device("PCI\\ETH", seed::Braced(kEth))});
    if (tunnel_absent) {
      // Index 40 is what a route has to name to count as left on this adapter. The absent
      // presence, the down state and the missing device below describe one removed adapter.
      interfaces.push_back(
          seed::Nic(40, kTun, {{"presence", "absent"}, {"up", false}}));
      devices.push_back(seed::Device("ROOT\\NET\\0001", seed::Braced(kTun), false));
    }
    nlohmann::json routes = nlohmann::json::array(
        {seed::RouteRow("0.0.0.0/0", 12, "192.168.1.1"), seed::RouteRow("192.168.1.0/24", 12)});
    for (const auto& r : more_routes) routes.push_back(r);
    seed::SeedMachine(interfaces, nlohmann::json::array({seed::Address(12, "192.168.1.10/24")}), routes, devices);
  }
  // Creates only the IPv4 parameter key, so the IPv6 key of the same adapter stays missing.
  void SetNameServer(const std::string& value) {
    Result<platform::RegCreated> key = platform::CreateKey(
        platform::Hive::kLocalMachine,
        std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{") +
            kEth + "}");
    ASSERT_TRUE(key);
    ASSERT_TRUE(platform::SetValue(key->key, "NameServer", platform::RegValue::Sz(value)));
  }
  // Turns a failure into an object with an "error" field, which the observation document does not
  // have, so tests can tell the two apart with contains().
  nlohmann::json Observe() {
    Result<std::string> o = ObserveWindowsV1Network(ctx_);
    if (!o) return {{"error", o.error().Text()}};
    return nlohmann::json::parse(*o);
  }
  platform::testing::ScopedMachineRoot machine_;
  Context ctx_ = Context::Background();
};

// With one Ethernet adapter and one loopback there are two interface rows but only two DNS
// entries, one per family of the Ethernet adapter.
TEST_F(NetworkObservationTest, HoldsInterfacesRoutesAndStoredDNSValues) {
  Seed(false);
  SetNameServer("10.0.0.53");
  nlohmann::json o = Observe();
  ASSERT_FALSE(o.contains("error")) << o.dump();
  ASSERT_EQ(o["interfaces"].size(), 2u);
  EXPECT_EQ(o["routes"].size(), 2u);
  // Both families of the Ethernet adapter, none of the loopback.
  ASSERT_EQ(o["dns"].size(), 2u);
  EXPECT_EQ(o["dns"][0]["family"], "ipv4");
  EXPECT_TRUE(o["dns"][0]["keyPresent"]);
  EXPECT_TRUE(o["dns"][0]["NameServer"]["present"]);
  EXPECT_FALSE(o["dns"][0]["ProfileNameServer"]["present"]);
  EXPECT_FALSE(o["dns"][1]["keyPresent"]);  // no IPv6 parameter key: still an observation
  EXPECT_EQ(Observe(), o);                  // equal states, equal bytes

  // Only the stored registry value changes here, while interfaces and routes stay as they were.
  SetNameServer("10.0.0.54");
  EXPECT_NE(Observe(), o);
}

// Compares three machines: no tunnel, an absent tunnel, and an absent tunnel with a route on its
// index. The first two must give the same observation and the third must fail.
TEST_F(NetworkObservationTest, AnAbsentAdapterCountsOnlyWhenARouteStillNamesIt) {
  Seed(false);
  const nlohmann::json before = Observe();
  Seed(true);
  EXPECT_EQ(Observe(), before);
  Seed(true, nlohmann::json::array({seed::RouteRow("10.8.0.0/24", 40)}));
  EXPECT_TRUE(Observe().contains("error"));
}

// The indexes 12 and 13 differ, so it is the repeated identifier that fails.
TEST_F(NetworkObservationTest, ARepeatedInterfaceFailsTheObservation) {
  seed::SeedMachine(nlohmann::json::array({seed::Nic(12, kEth), seed::Nic(13, kEth)}),
                    nlohmann::json::array(),
                    nlohmann::json::array(), nlohmann::json::array());
  nlohmann::json o = Observe();
  ASSERT_TRUE(o.contains("error"));
  // Only the start is compared, because the reason is appended after the error code.
  EXPECT_TRUE(o["error"].get<std::string>().starts_with("protected_network_retirement_unconfirmed"));
}

// The installed parent's audit on a private machine and ProgramData: a route left behind by the
// child makes Verify fail; once it is gone a new audit verifies.
class NativeAuditTest : public NetworkObservationTest {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Seed(false);
  }
  stdfs::path Data() const { return program_data_.data(); }
  // Returns null when preparing fails, so a test can assert on the pointer. The baseline passes
  // and counts its calls in the fixture, across all audits of one test.
  std::shared_ptr<WindowsV1RetirementAudit> Audit() {
    auto a = PrepareWindowsV1NativeRetirementAudit(Data(), [this](const Context&) {
      ++baselines_;
      return OkStatus();
    });
    return a ? *a : nullptr;
  }
  testing::PrivateProgramData program_data_{stdfs::perms(0755)};
  int baselines_ = 0;
};

TEST_F(NativeAuditTest, ARouteLeftBehindFailsAndItsRemovalPasses) {
  auto audit = Audit();
  ASSERT_TRUE(audit);
  ASSERT_TRUE(audit->Capture(ctx_));
  // Two observations, each with the baseline checked before and after.
  EXPECT_EQ(baselines_, 4);
  // The child's tunnel: an adapter that comes and goes, and a route it leaves behind.
  Seed(true, nlohmann::json::array({seed::RouteRow("10.8.0.0/24", 12)}));
  // The new route uses the Ethernet adapter, index 12, and not the absent tunnel. The observation
  // itself therefore succeeds, and Verify fails because its text differs from the captured one.
  EXPECT_FALSE(audit->Verify(ctx_));
  // The failed proof kept the network owned until its audit goes.
  EXPECT_FALSE(Audit()->Capture(ctx_));
  // Drops the lease that the failed Verify kept; without this the next audit could not acquire the
  // network.
  audit.reset();

  Seed(false);
  // A new audit is needed because the attempts of the first are spent.
  auto next = Audit();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Capture(ctx_));
  Seed(true);  // the adapter is gone and nothing names it
  // The absent adapter is left out of the observation, so the result equals the one captured
  // without it.
  ASSERT_TRUE(next->Verify(ctx_));
  ASSERT_TRUE(next->Release(ctx_));
}

// Writes each journal file alone and expects Capture to fail, then lets one appear between Capture
// and Verify.
TEST_F(NativeAuditTest, AnyPendingJournalFailsEveryStep) {
  for (const char* name :
       {"network.recovery.json", "network.recovery.json.adapter.json",
        "network.dns.ipv4.recovery.json", "network.dns.ipv6.recovery.json",
        "network.filter.recovery.json"}) {
    fs::TestTempDir::Write(Data() / name, "{}");
    auto audit = Audit();
    // Preparing succeeds with a journal already in place; the refusal comes only when a step runs.
    ASSERT_TRUE(audit) << name;
    EXPECT_FALSE(audit->Capture(ctx_)) << name;
    // Removed so that the next round tests its own file alone.
    stdfs::remove(Data() / name);
  }
  auto audit = Audit();
  ASSERT_TRUE(audit);
  ASSERT_TRUE(audit->Capture(ctx_));
  // The gate is asked again in every step, so a journal that appears after a successful capture
  // still stops Verify.
  fs::TestTempDir::Write(Data() / "network.recovery.json", "{}");
  EXPECT_FALSE(audit->Verify(ctx_));
}

TEST_F(NativeAuditTest, ABaselineIsRequired) {
  // nullptr becomes an empty std::function, which is refused during preparation and not at the
  // first call.
  EXPECT_EQ(PrepareWindowsV1NativeRetirementAudit(Data(), nullptr).error().Text(),
            "protected_network_retirement_unconfirmed");
}

}  // namespace
}  // namespace vantora::protecteddeploy
