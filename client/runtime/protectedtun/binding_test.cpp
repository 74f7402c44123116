/*
 * Tests the admission rule and the two wrappers without an engine or a file on disk. The admission
 * test changes a matching profile and configuration one detail at a time. The wrapper tests use a
 * Rig, which supplies a scripted proof, a start and a health check that all write to one call
 * list; comparing that list shows the order of the calls and also which calls were left out.
 */
#include "client/runtime/protectedtun/binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/runtime/protectedtun/sealed_configuration.h"
#include "testing/protectedtun/valid_configuration.h"

namespace vantora::protectedtun {
namespace {

constexpr const char* kBoundConfiguration = ::vantora::testing::kValidProtectedTunConfiguration;

Configuration Sealed() { return Parse(kBoundConfiguration).value(); }

// The configuration's one profile.
profile::Profile Admitted() {
  // These values must equal the engine, transport, endpoint and health URL of the shared valid
  // configuration. If that text changes, they must change with it, or the first admission case
  // fails.
  profile::Profile p;
  p.Schema = 1;
  p.ID = "protected";
  p.Engine = "sing-box";
  p.Transport = "hysteria2";
  p.Server = {"8.8.4.4", 443};
  p.HealthURL = "https://health.example.net/generate_204";
  p.Tun = profile::Tun{.Enabled = true, .AutoRoute = false, .StrictRoute = false, .DNS = {}};
  return p;
}

// Every case starts from a fresh matching pair, so a refusal comes from the one change it makes.
// The two altered health URLs differ from the right one by a single final character, which shows
// that the text is compared as written, without normalising.
TEST(AdmitProfile, OnlyTheConfigurationsOwnProfile) {
  struct Case {
    const char* what;
    std::function<void(profile::Profile&, Configuration&)> change;
    bool admitted;
  };
  for (const Case& c : std::vector<Case>{
           {"the profile itself", [](auto&, auto&) {}, true},
           {"all_proxy routing without lists",
            [](auto&p, auto&) {
              p.Routing = profile::Routing{.Mode = "all_proxy", .Domains = {}, .CIDRs = {}};
            },
            true},
           {"no TUN section", [](auto&p, auto&) { p.Tun.reset(); }, false},
           {"TUN disabled", [](auto&p, auto&) { p.Tun->Enabled = false; }, false},
           {"automatic routing", [](auto&p, auto&) { p.Tun->AutoRoute = true; }, false},
           {"strict routing", [](auto&p, auto&) { p.Tun->StrictRoute = true; }, false},
           {"TUN DNS servers", [](auto&p, auto&) { p.Tun->DNS = {"1.1.1.1"}; }, false},
           {"another engine", [](auto&p, auto&) { p.Engine = "mihomo"; }, false},
           {"another transport", [](auto&p, auto&) { p.Transport = "xhttp-reality"; }, false},
           {"another server", [](auto&p, auto&) { p.Server.Host = "8.8.8.8"; }, false},
           {"another port", [](auto&p, auto&) { p.Server.Port = 8443; }, false},
           {"another health URL",
            [](auto&p, auto&) { p.HealthURL = "https://health.example.net/generate_204/"; }, false},
           {"the health URL with a query mark",
            [](auto&p, auto&) { p.HealthURL = "https://health.example.net/generate_204?"; }, false},
           {"whitelist routing",
            [](auto&p, auto&) {
              // Both lists stay empty, so the mode alone must cause the refusal; the next two
              // cases keep the accepted mode and fill one list each.
              p.Routing = profile::Routing{.Mode = "proxy_whitelist", .Domains = {}, .CIDRs = {}};
            },
            false},
           {"routing domains",
            [](auto&p, auto&) {
              p.Routing =
                  profile::Routing{.Mode = "all_proxy", .Domains = {"example.org"}, .CIDRs = {}};
            },
            false},
           {"routing CIDRs",
            [](auto&p, auto&) {
              p.Routing =
                  profile::Routing{.Mode = "all_proxy", .Domains = {}, .CIDRs = {"10.0.0.0/8"}};
            },
            false},
           {"an invalid configuration", [](auto&, auto&c) { c.endpoint_port = 0; }, false},
           {"a configuration for another mode", [](auto&, auto&c) { c.mode = "active"; }, false},
       }) {
    profile::Profile p = Admitted();
    Configuration configuration = Sealed();
    c.change(p, configuration);
    Status admitted = AdmitProfile(configuration, p);
    EXPECT_EQ(bool(admitted), c.admitted) << c.what;
    if (!admitted) {
      EXPECT_EQ(admitted.error().Text(), kConfigurationInvalid) << c.what;
    }
  }
}

// The wrappers pass the tunnel's pointer on without calling it, so these answers only have to
// satisfy the interface.
struct FakeTunnel : engine::ManagedTunnel {
  Status CheckRecoveryOwnership(const Context&) override { return OkStatus(); }
  Status Close(const Context&) override { return OkStatus(); }
  bool Done() const override { return false; }
  std::optional<Error> Err() const override { return std::nullopt; }
  Status ProbeProxy(const Context&) override { return OkStatus(); }
  bool ProxyHealthy() const override { return true; }
  bool Stopping() const override { return false; }
};

// The file proof answers from a script, one answer per call; what was called is recorded.
struct Rig {
  // One answer for each expected proof, used from the front. Once the script is empty, further
  // proofs fail, so an unplanned call cannot succeed unnoticed.
  std::vector<bool> proofs;
  std::vector<std::string> calls;
  Status inner = OkStatus();
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();

  // The returned functions hold a pointer to this Rig, so the Rig must outlive every wrapper built
  // from them and must not be moved meanwhile.
  UnchangedCheck Check() {
    return [this](const Context&) -> Status {
      // Recorded before the answer is chosen, so that a failing proof appears in the list too.
      calls.push_back("check");
      const bool ok = !proofs.empty() && proofs.front();
      if (!proofs.empty()) proofs.erase(proofs.begin());
      if (!ok) return Error(kConfigurationUnconfirmed);
      return OkStatus();
    };
  }
  TunStart Start() {
    return [this](const Context&, std::string_view id, const profile::Profile&) -> BoundTunStart {
      calls.push_back("start " + std::string(id));
      // The tunnel comes back even when `inner` is an error, as the type allows; the cases rely on
      // this to see that the wrapper keeps it.
      return {tunnel, inner};
    };
  }
  TunHealth Health() {
    return [this](const Context&, std::string_view id) -> Status {
      calls.push_back("health " + std::string(id));
      return inner;
    };
  }
};

// The refused profile expects an empty call list, which fixes admission before the first proof. In
// the last case the start fails with "engine_failed" and the second proof fails too: the result
// must be kConfigurationUnconfirmed, yet still carry the tunnel. With both proofs good, the
// start's own error gets through.
TEST(BoundStart, TheProofRunsAroundTheStart) {
  struct Case {
    const char* what;
    std::vector<bool> proofs;
    bool admitted_profile;
    Status inner;
    std::vector<std::string> calls;
    bool tunnel;
    std::string error;  // empty: success
  };
  const Status engine_failed = Error("engine_failed");
  for (const Case& c : std::vector<Case>{
           {"started", {true, true}, true, OkStatus(), {"check", "start s1", "check"}, true, ""},
           {"the start's own error passes",
            {true, true},
            true,
            engine_failed,
            {"check", "start s1", "check"},
            true,
            "engine_failed"},
           {"a refused profile",
            {true, true},
            false,
            OkStatus(),
            {},
            false,
            std::string(kConfigurationUnconfirmed)},
           {"changed before",
            {false},
            true,
            OkStatus(),
            {"check"},
            false,
            std::string(kConfigurationUnconfirmed)},
           {"changed meanwhile",
            {true, false},
            true,
            engine_failed,
            {"check", "start s1", "check"},
            true,
            std::string(kConfigurationUnconfirmed)},
       }) {
    Rig rig;
    rig.proofs = c.proofs;
    rig.inner = c.inner;
    TunStart bound = BindPreparedTunProfile(rig.Start(), rig.Check(), Sealed());
    profile::Profile p = Admitted();
    // One departure that AdmitProfile refuses is enough here; the full set is covered by the
    // admission test.
    if (!c.admitted_profile) p.Tun->AutoRoute = true;
    BoundTunStart got = bound(Context::Background(), "s1", p);
    EXPECT_EQ(rig.calls, c.calls) << c.what;
    EXPECT_EQ(got.tunnel != nullptr, c.tunnel) << c.what;
    // The outer `error` is a Status that is true on success, so the text is read only when it
    // holds an error.
    EXPECT_EQ(got.error ? "" : got.error.error().Text(), c.error) << c.what;
  }
}

// Unlike a start, a health check that fails ends the call: two proofs are scripted, but the list
// stops after "health s2" and the second answer stays unused. A healthy result still needs the
// second proof, and loses to it when that fails.
TEST(BoundHealth, TheProofRunsAroundTheCheck) {
  struct Case {
    const char* what;
    std::vector<bool> proofs;
    Status inner;
    std::vector<std::string> calls;
    std::string error;
  };
  const Status unhealthy = Error("managed_tun_unhealthy");
  for (const Case& c : std::vector<Case>{
           {"healthy", {true, true}, OkStatus(), {"check", "health s2", "check"}, ""},
           {"its own failure passes",
            {true, true},
            unhealthy,
            {"check", "health s2"},
            "managed_tun_unhealthy"},
           {"changed before",
            {false},
            OkStatus(),
            {"check"},
            std::string(kConfigurationUnconfirmed)},
           {"changed meanwhile",
            {true, false},
            OkStatus(),
            {"check", "health s2", "check"},
            std::string(kConfigurationUnconfirmed)},
       }) {
    Rig rig;
    rig.proofs = c.proofs;
    rig.inner = c.inner;
    Status got = BindPreparedTunHealth(rig.Health(), rig.Check())(Context::Background(), "s2");
    EXPECT_EQ(rig.calls, c.calls) << c.what;
    EXPECT_EQ(got ? "" : got.error().Text(), c.error) << c.what;
  }
}

TEST(BoundOperations, NothingRunsWithoutAllItsPartsOrOnAnEndedContext) {
  Rig rig;
  // Four good answers are ready, so no refusal below can be blamed on a failing proof. The empty
  // call list at the end shows that the ended context and the missing parts are noticed before
  // even the proof is asked.
  rig.proofs = {true, true, true, true};
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  EXPECT_FALSE(
      BindPreparedTunProfile(rig.Start(), rig.Check(), Sealed())(ended.ctx, "s", Admitted()).error);
  EXPECT_FALSE(BindPreparedTunHealth(rig.Health(), rig.Check())(ended.ctx, "s"));
  EXPECT_FALSE(
      BindPreparedTunProfile(nullptr, rig.Check(), Sealed())(Context::Background(), "s", Admitted())
          .error);
  EXPECT_FALSE(
      BindPreparedTunProfile(rig.Start(), nullptr, Sealed())(Context::Background(), "s", Admitted())
          .error);
  EXPECT_FALSE(BindPreparedTunHealth(nullptr, rig.Check())(Context::Background(), "s"));
  EXPECT_FALSE(BindPreparedTunHealth(rig.Health(), nullptr)(Context::Background(), "s"));
  EXPECT_TRUE(rig.calls.empty());
}

}  // namespace
}  // namespace vantora::protectedtun
