/*
 * Drives startManagedProfile through a table of fake hooks and a seeded network inventory. Each
 * start is judged by what it leaves: the error and its stage, the session, the two journal files
 * and the routes on the tunnel adapter. A test bends one hook, one engine flag or the seeded
 * network, then calls the fixture's Start. The failures lie on both sides of the moment the
 * adapter intent is written: before it nothing may have been made, after it everything made must
 * be unwound. A successful start has to be closed before the next one in the same test, because a
 * route journal left on disk blocks it.
 */
#include "client/runtime/managedtun/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/managedtun/health.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/managed/interface_wait.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/due_time_clock.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::ManagedProfile;

constexpr char kHealthURL[] = "https://health.example.com/generate_204";
// Identifies an adapter that is not the tunnel's, so that an address seeded on it counts as a
// foreign one.
constexpr char kOtherGuid[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// GoogleTest builds a new fixture for each test, so directory, engine and hook table start fresh.
// The hooks in deps_ share engine_, which is why a flag set on engine_ after the table was built
// still takes effect.
class PipelineTest : public ::testing::Test {
 protected:
  // Seeds the inventory again before each test, since the occupied-subnet test replaces it with
  // adapters of its own.
  void SetUp() override { testing::SeedUplink(); }

  // Journal path, endpoint and port are the same on each call, so a second start in one test meets
  // whatever the first left behind. That makes a successful second start proof of a complete
  // unwinding.
  ManagedStart Start(const profile::Profile& profile, const ManagedDependencies& deps,
                     const Context& ctx = Context::Background()) {
    return startManagedProfile(ctx, profile, testing::Endpoint(), 18080, dir_.path() / "engines",
                               dir_.path() / "work", journal_, deps);
  }
  bool RouteJournal() const { return fsys::exists(journal_); }
  // The intent lives in a file of its own, at a path derived from the route journal's. The two can
  // therefore outlive each other, as they do when the engine refuses to stop.
  bool AdapterJournal() const {
    return fsys::exists(networkhost::recovery::AdapterIntentPath(journal_));
  }
  std::vector<std::string> TunnelRoutes() {
    std::vector<std::string> out;
    auto routes = networkhost::inventory::SnapshotRoutes(Context::Background());
    EXPECT_TRUE(routes.has_value());
    // A failed snapshot has already failed the expectation above; value_or then gives an empty
    // list, so the error is never dereferenced. The routes keep the snapshot's order, and callers
    // compare against that order.
    for (const auto& r : routes.value_or(std::vector<networkhost::inventory::ExistingRoute>{})) {
      if (r.InterfaceIndex == testing::kAdapterIndex) out.push_back(r.Destination.ToString());
    }
    return out;
  }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  // Initialised from dir_, so it must stay declared after it; the same holds for deps_ and engine_
  // below.
  fsys::path journal_ = dir_.path() / "network.recovery.json";
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  ManagedDependencies deps_ = testing::FakeEngineTable(engine_);
};

TEST_F(PipelineTest, ARunningSessionHoldsItsJournalsAndRoutesUntilClosed) {
  ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps_);
  ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();
  ASSERT_TRUE(started.session);
  EXPECT_EQ(engine::TunnelState(*started.session), "tun_proxy_ready");
  EXPECT_TRUE(RouteJournal());
  ASSERT_TRUE(AdapterJournal());
  auto intent = networkhost::recovery::loadAdapterIntent(journal_);
  // Two layers are tested before the fields are read: the outer result fails when loading fails,
  // the inner optional is empty when there is no intent.
  ASSERT_TRUE(intent && intent->has_value());
  EXPECT_EQ((*intent)->schema, 2);
  EXPECT_EQ((*intent)->interface_id, testing::kAdapterGuid);
  EXPECT_TRUE(networkhost::recovery::validAdapterName((*intent)->name));
  EXPECT_EQ(TunnelRoutes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_TRUE(started.session->CheckRecoveryOwnership(Context::Background()).has_value());

  ASSERT_TRUE(started.session->Close(Context::Background()).has_value());
  // A requested close leaves no error, unlike an engine that exits by itself, which the last test
  // covers.
  EXPECT_EQ(started.session->Err(), std::nullopt);
  EXPECT_FALSE(RouteJournal());
  EXPECT_FALSE(AdapterJournal());
  EXPECT_EQ(TunnelRoutes(), std::vector<std::string>{});
  EXPECT_EQ(engine_->stops, 1);
}

TEST_F(PipelineTest, EveryStartDrawsAFreshDeviceName) {
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    ManagedStart started = Start(ManagedProfile("sing-box", kHealthURL), deps_);
    ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();
    auto intent = networkhost::recovery::loadAdapterIntent(journal_);
    ASSERT_TRUE(intent && intent->has_value());
    names.insert((*intent)->name);
    ASSERT_TRUE(started.session->Close(Context::Background()).has_value());
  }
  // The set drops duplicates, so three entries mean three different names. With ten hex digits
  // there are 16^10, about 1.1 trillion, names, so a chance repeat is negligible.
  EXPECT_EQ(names.size(), 3u);
}

// Failures before the adapter intent is written change nothing and come back as they are.
TEST_F(PipelineTest, RefusalsBeforeOwningComeBackPlain) {
  struct Case {
    const char* name;
    std::function<void(profile::Profile&, ManagedDependencies&)> change;
    // A view owns no text, so an entry has to name a literal or a constant that outlives the
    // table.
    std::string_view text;
  };
  const Case cases[] = {
      {"split routing",
       [](profile::Profile& p, ManagedDependencies&) {
         p.Routing = profile::Routing{.Mode = "proxy_whitelist", .Domains = {"example.com"}, .CIDRs = {}};
       },
       kManagedTunSplitRoutingUnavailable},
      {"xray engine",
       [](profile::Profile& p, ManagedDependencies&) {
         nlohmann::ordered_json doc = profile::testing::XrayHysteria2();
         // The health URL is filled in so that its absence cannot be what refuses this profile.
         doc["healthUrl"] = kHealthURL;
         p = profile::Parse(doc.dump()).value();
       },
       engine::kEngineUnavailable},
      {"nimbar without the chain's hooks",
       [](profile::Profile& p, ManagedDependencies&) { p = ManagedProfile("nimbar", kHealthURL); },
       engine::kEngineUnavailable},
      {"no health URL", [](profile::Profile& p, ManagedDependencies&) { p.HealthURL.clear(); },
       kManagedHealthURLRequired},
      {"not ready", [](profile::Profile&, ManagedDependencies& d) { d.ready = [] { return Status(Error("preflight_not_ready")); }; },
       "network_preflight_failed: preflight_not_ready"},
      {"competing tunnel",
       [](profile::Profile&, ManagedDependencies& d) {
         // This hook's error comes back unchanged, whereas the error of ready gains the prefix
         // network_preflight_failed.
         d.competing = [](const Context&) -> Status {
           return Error("competing_tunnel_default_route");
         };
       },
       "competing_tunnel_default_route"},
      {"no data plane", [](profile::Profile&, ManagedDependencies& d) { d.dataPlane = nullptr; },
       kManagedDataPlaneUnavailable},
      {"probe target",
       [](profile::Profile&, ManagedDependencies& d) {
         d.resolveHealth = [](const Context&, const profile::Profile&,
                              const netaddr::Address&) -> Result<managedProbeTarget> {
           return Error(kManagedProbeTargetUnavailable);
         };
       },
       kManagedProbeTargetUnavailable},
      {"engine not loadable",
       [](profile::Profile&, ManagedDependencies& d) {
         d.processFor = [](const auto&, const auto&, std::string_view) -> ProcessResult {
           return Error(engine::kEngineBinaryVerificationFailed);
         };
       },
       engine::kEngineBinaryVerificationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Profile and table are rebuilt for each case, so one case's change cannot leak into the next.
    profile::Profile p = ManagedProfile("mihomo", kHealthURL);
    ManagedDependencies deps = testing::FakeEngineTable(engine_);
    c.change(p, deps);
    ManagedStart started = Start(p, deps);
    ASSERT_FALSE(started.error.has_value());
    EXPECT_EQ(started.error.error().Text(), c.text);
    // An empty stage is how an error that carries none reads.
    EXPECT_EQ(ManagedStartupStage(started.error.error()), "");
    EXPECT_FALSE(started.session);
    EXPECT_FALSE(AdapterJournal());
    // engine_ is shared by all cases, so the count is cumulative: a single start in an earlier
    // case would show here too.
    EXPECT_EQ(engine_->starts, 0);
  }
}

TEST_F(PipelineTest, ALeftoverRouteJournalRefusesWithoutWritingTheAdapterIntent) {
  // Plants a properly encoded record, so the refusal is about a recovery still pending, not about
  // an unreadable file.
  fs::TestTempDir::Write(
      journal_,
      networkhost::recovery::EncodeRecoveryRecord(networkhost::recovery::testing::ProfileRecord())
          .value());
  ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps_);
  ASSERT_FALSE(started.error.has_value());
  EXPECT_EQ(started.error.error().Text(), journal::kRecoveryBlocked);
  EXPECT_FALSE(AdapterJournal());
  EXPECT_EQ(engine_->starts, 0);
}

TEST_F(PipelineTest, AnOccupiedTunnelSubnetRefusesTheStart) {
  for (const char* address : {"198.18.97.2/30", "198.18.0.1/15"}) {
    SCOPED_TRACE(address);
    testing::SeedUplink(
        nlohmann::json::array(
            {networkhost::inventory::testing::Nic(9, kOtherGuid, {{"alias", "Other"}})}),
        nlohmann::json::array({networkhost::inventory::testing::Address(9, address)}));
    ManagedDependencies deps = testing::FakeEngineTable(engine_);
    deps.ready = [] { return OkStatus(); };  // the preflight itself would see the range taken
    ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps);
    ASSERT_FALSE(started.error.has_value());
    EXPECT_EQ(started.error.error().Text(), kManagedTunSubnetOccupied);
    EXPECT_FALSE(AdapterJournal());
  }
  // The same foreign adapter with an address outside the range must not block the start.
  testing::SeedUplink(
      nlohmann::json::array({networkhost::inventory::testing::Nic(9, kOtherGuid)}),
      nlohmann::json::array({networkhost::inventory::testing::Address(9, "10.0.0.5/24")}));
  ManagedStart elsewhere = Start(ManagedProfile("mihomo", kHealthURL), deps_);
  ASSERT_TRUE(elsewhere.error.has_value()) << elsewhere.error.error().Text();
  ASSERT_TRUE(elsewhere.session->Close(Context::Background()).has_value());
}

TEST_F(PipelineTest, AFailedEngineStartIsReportedWithItsStageAndUnwound) {
  engine_->fail_start = true;
  ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps_);
  ASSERT_FALSE(started.error.has_value());
  EXPECT_EQ(started.error.error().Text(), "managed_startup_engine_start: failed");
  EXPECT_EQ(ManagedStartupStage(started.error.error()), kStageEngineStart);
  // The text says only "failed", but the cause stays in the error and can still be matched.
  EXPECT_TRUE(started.error.error().Is(engine::kEngineLaunchFailed));
  EXPECT_FALSE(started.session);
  EXPECT_FALSE(AdapterJournal());
  EXPECT_FALSE(RouteJournal());
  // Nothing is left that keeps the next start out.
  engine_->fail_start = false;
  ManagedStart next = Start(ManagedProfile("mihomo", kHealthURL), deps_);
  ASSERT_TRUE(next.error.has_value()) << next.error.error().Text();
  ASSERT_TRUE(next.session->Close(Context::Background()).has_value());
}

// A caller that gives up while the adapter is awaited sees its own cancellation, and the start
// is unwound as any owned failure is.
TEST_F(PipelineTest, ACancelledAdapterWaitIsReportedAsCancelled) {
  // The engine starts but its adapter never appears, so the wait can end only through its context.
  engine_->bring_adapter = false;
  ScopedContext caller = WithCancel(Context::Background());
  ManagedDependencies deps = deps_;
  deps.wait = [&](const Context& ctx, std::string_view name, bool present,
                  const networkhost::managed::InterfaceObserver& observer) {
    // Cancels only while waiting for the adapter to appear; waits for it to vanish, made with
    // present false, pass through untouched.
    if (present) caller.cancel.Cancel();
    return networkhost::managed::waitInterface(ctx, name, present, observer);
  };
  ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps, caller.ctx);
  ASSERT_FALSE(started.error.has_value());
  EXPECT_EQ(started.error.error().Text(), "managed_startup_adapter_wait: canceled");
  EXPECT_TRUE(started.error.error().Is(networkhost::managed::kInterfaceWaitExpired));
  EXPECT_TRUE(started.error.error().Is(kContextCanceled));
  // The engine was already running, so it must be stopped even though the caller's context is
  // cancelled by then.
  EXPECT_EQ(engine_->stops, 1);
  EXPECT_FALSE(AdapterJournal());
  engine_->bring_adapter = true;
  ManagedStart next = Start(ManagedProfile("mihomo", kHealthURL), deps_);
  ASSERT_TRUE(next.error.has_value()) << next.error.error().Text();
  ASSERT_TRUE(next.session->Close(Context::Background()).has_value());
}

TEST_F(PipelineTest, AFailedUnwindingHandsBackAFinishedSessionThatRetries) {
  ManagedDependencies deps = deps_;
  // The data plane is proved after the routes are installed, so failing here leaves engine,
  // adapter and routes all to be unwound.
  deps.dataPlane = [](const Context&, const managedProbeTarget&, int64_t, std::string_view) {
    return Status(Error("managed_probe_route_unconfirmed"));
  };
  engine_->fail_stop = true;
  ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps);
  ASSERT_FALSE(started.error.has_value());
  EXPECT_EQ(ManagedStartupStage(started.error.error()), kStageDataplaneInitial);
  EXPECT_TRUE(started.error.error().Is("managed_probe_route_unconfirmed"));
  // The error holds both causes, the failed probe and the failed stop, while the stage remains
  // that of the first failure.
  EXPECT_TRUE(started.error.error().Is("engine_stop_stuck"));
  ASSERT_TRUE(started.session);
  EXPECT_EQ(engine::TunnelState(*started.session), "tun_failed");
  // The routes were closed, the engine and the intent stay for the retry.
  EXPECT_FALSE(RouteJournal());
  EXPECT_TRUE(AdapterJournal());
  engine_->fail_stop = false;
  // With the engine able to stop, the retry finishes the teardown, and only then does the intent
  // disappear.
  EXPECT_TRUE(started.session->Close(Context::Background()).has_value());
  EXPECT_FALSE(AdapterJournal());
}

TEST_F(PipelineTest, ADeadlineBeforeOwningCarriesItsStage) {
  vantora::testing::DueTimeClock clock;
  // The caller allows 50 s, more than the 45 s budget. Advancing the clock by 45 s thus expires
  // the pipeline's own deadline and not the caller's.
  ScopedContext caller = WithTimeout(Context::Background(clock), 50s);
  ManagedDependencies deps = deps_;
  std::promise<void> looking_up;
  deps.resolveHealth = [&](const Context& ctx, const profile::Profile&,
                           const netaddr::Address&) -> Result<managedProbeTarget> {
    looking_up.set_value();
    ctx.Wait();  // a lookup that only the start's end ends
    return *ctx.Err();
  };
  // Time moves only once the hook has reported that it is running; otherwise the deadline could
  // expire in an earlier stage and the error would name that one. Declared after the clock and the
  // promise, the thread is joined before either is destroyed.
  std::jthread advance([&] {
    looking_up.get_future().wait();
    clock.Advance(kManagedStartBudget);
  });
  ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps, caller.ctx);
  ASSERT_FALSE(started.error.has_value());
  EXPECT_EQ(started.error.error().Text(), "managed_startup_resolve_health: deadline_exceeded");
  EXPECT_FALSE(AdapterJournal());
}

TEST_F(PipelineTest, AnExitedEngineEndsTheSessionAndItsTeardownClearsTheJournals) {
  ManagedStart started = Start(ManagedProfile("mihomo", kHealthURL), deps_);
  ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();
  // Nobody calls Close here: the session has to notice the exit and tear itself down.
  engine_->running = false;
  // The bound turns a session that never ends into a failed assertion instead of a hanging test.
  ScopedContext bounded = WithTimeout(Context::Background(), 60s);
  // The journals are checked only after the done signal, which must not fire before the teardown
  // has removed them.
  ASSERT_TRUE(started.session->DoneSignalOf().Wait(bounded.ctx).has_value());
  ASSERT_TRUE(started.session->Err().has_value());
  EXPECT_EQ(started.session->Err()->Text(), networkhost::managed::kTunnelEngineExited);
  EXPECT_FALSE(RouteJournal());
  EXPECT_FALSE(AdapterJournal());
}

}  // namespace
}  // namespace vantora::managedtun
