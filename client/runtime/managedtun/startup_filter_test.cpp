// The managed start with the crash guard armed and the egress filter bound to it, on the
// emulated tables and filtering platform of a private machine root: before the routes only the
// engine's start-up permit sits in the guard, from filter_promote the filter's rules do, and a
// Close or a failed start leaves the guard as it was and no filter journal.
#include "client/runtime/managedtun/startup_filter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
namespace egress = networkhost::egress;
using testing::FakeEngine;
using testing::ManagedProfile;

constexpr char kGuardedHealthURL[] = "https://health.example.com/generate_204";
constexpr char kGuardedSessionID[] = "tx-00112233445566778899aabbccddeeff";

class StartupFilterTest : public ::testing::Test {
 protected:
  // The order matters: the guard's journal is opened and its rules installed first, because the
  // filter is given that journal and the folder's lease. The session is registered before any
  // start, because the cleanup hook compares its id with the active one.
  void SetUp() override {
    testing::SeedUplink();
    ASSERT_TRUE(data_.Take());
    auto journal = networkhost::crashguard::CrashGuardJournal::Open(
        data_.path() / networkhost::crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    guard_journal_ = std::move(*journal);
    // The journal entry and the installed rules come from the same GoodRecord, whose sublayer
    // GuardRules also uses to pick out the guard's rules.
    ASSERT_TRUE(guard_journal_->WriteIntent(networkhost::crashguard::testing::GoodRecord()));
    ASSERT_TRUE(networkhost::crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
        Context::Background(), networkhost::crashguard::testing::GoodRecord()));

    // The engine path is this process's own image, so that it agrees with the process id
    // options.state reports. FakeEngine::State gives 4242 instead, which is not the id used here.
    auto self = platform::OpenProcess(platform::CurrentProcessId());
    ASSERT_TRUE(self);
    auto image = self->ImagePath();
    ASSERT_TRUE(image);
    egress::ManagedFilterOptions options;
    options.engine_path = *image;
    options.endpoint = testing::Endpoint();
    options.port = 443;
    options.protocol = 6;
    // The engine the filter proves is this process: the fake engine runs inside it.
    options.state = [engine = engine_] {
      return egress::EngineProcess{engine->running.load(), platform::CurrentProcessId()};
    };
    options.journal_path = FilterJournal();
    options.guard_journal = guard_journal_;
    options.owner = data_.lease();
    auto filter = egress::newManagedWFPFilter(std::move(options));
    ASSERT_TRUE(filter);
    filter_ = *filter;

    // The "connect" turn is needed only to register the session and is released at once. With
    // another id registered, acquireStartupCleanup would answer ErrRecoveryIDMismatch.
    auto connect = lifecycle_->Begin(Context::Background(), "connect");
    ASSERT_TRUE(connect);
    ASSERT_TRUE((*connect)->RegisterSession(kGuardedSessionID));
    (*connect)->Release();

    ASSERT_TRUE(bindStartupFilter(deps_, filter_, lifecycle_, kGuardedSessionID));
    // What the guard's sublayer holds while the proxy is first checked (engine up, no routes)
    // and while the data plane is probed (routes and filter in place).
    const auto health = deps_.health;
    deps_.health = [this, health](const Context& ctx, const profile::Profile& p, int64_t port,
                                  platform::ProcessId owner) {
      // Only the first non-empty snapshot is kept, since a health check repeated once the routes
      // are in would otherwise overwrite the picture from before them.
      if (before_routes_.empty()) before_routes_ = GuardRules();
      return health(ctx, p, port, owner);
    };
    const auto data_plane = deps_.dataPlane;
    deps_.dataPlane = [this, data_plane](const Context& ctx, const managedProbeTarget& target,
                                         int64_t index, std::string_view id) {
      // Overwritten on each probe, unlike before_routes_, so the tests see the state at the latest
      // one.
      after_routes_ = GuardRules();
      return data_plane(ctx, target, index, id);
    };
  }

  ManagedStart Start() {
    return startManagedProfile(Context::Background(), ManagedProfile("sing-box", kGuardedHealthURL),
                               testing::Endpoint(), 18080, dir_.path() / "engines",
                               dir_.path() / "work", journal_, deps_);
  }

  // The same path goes to the filter in SetUp, so whether this file exists tells the tests if the
  // filter has a journal on disk.
  fsys::path FilterJournal() const { return dir_.path() / "network.filter.recovery.json"; }

  // Reads the emulated store afresh on each call and keeps only rules in the guard's sublayer, so
  // rules elsewhere do not disturb the counts. Names may repeat, which is why Count is used rather
  // than a lookup.
  std::vector<std::string> GuardRules() {
    const auto sublayer =
        *platform::ParseWfpGuid(networkhost::crashguard::testing::GoodRecord().sublayer);
    std::vector<std::string> names;
    for (const auto& rule : networkhost::crashguard::testing::StoreNow().filters) {
      if (rule.sublayer == sublayer) names.push_back(rule.name);
    }
    return names;
  }

  static size_t Count(const std::vector<std::string>& names, std::string_view name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }

  // Members are built in this order and destroyed in reverse: the machine root outlives everything
  // that works on it, dir_ must exist before journal_ is derived from it, and engine_ before deps_
  // captures it.
  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  fsys::path journal_ = dir_.path() / "network.recovery.json";
  networkhost::crashguard::testing::LeasedDataFolder data_;
  std::shared_ptr<networkhost::crashguard::CrashGuardJournal> guard_journal_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  ManagedDependencies deps_ = testing::FakeEngineTable(engine_);
  std::shared_ptr<networkhost::ownership::NetworkLifecycle> lifecycle_ =
      networkhost::ownership::NewNetworkLifecycle();
  std::shared_ptr<egress::ManagedWFPFilter> filter_;
  std::vector<std::string> before_routes_;
  std::vector<std::string> after_routes_;
};

TEST_F(StartupFilterTest, ThePermitGivesWayToTheFilterAndCloseLeavesTheGuardAlone) {
  ManagedStart started = Start();
  ASSERT_TRUE(started.error.has_value()) << started.error.error().Text();
  ASSERT_TRUE(started.session);

  // Five is the guard's own four rules plus the one start-up permit.
  EXPECT_EQ(before_routes_.size(), 5u);
  EXPECT_EQ(Count(before_routes_, egress::kStartupEndpointName), 1u);
  // The guard's four rules are still there, and the permit is gone rather than left beside the
  // filter's rules, so it adds nothing to this sum.
  EXPECT_EQ(after_routes_.size(), 4u + egress::kGuardModeRuleCount);
  EXPECT_EQ(Count(after_routes_, egress::kStartupEndpointName), 0u);
  EXPECT_EQ(Count(after_routes_, egress::kRulePinnedEndpoint), 1u);
  EXPECT_TRUE(fsys::exists(FilterJournal()));
  auto record = filter_->record();
  ASSERT_TRUE(record);
  // The index and GUID are those FakeEngine seeded; they reached the filter through the adapter
  // intent that the afterRoutes hook passes to Start.
  EXPECT_EQ(record->scope.interface_index, testing::kAdapterIndex);
  EXPECT_EQ(record->scope.interface_id, testing::kAdapterGuid);
  EXPECT_TRUE(egress::promotedTrafficFilter(filter_)->Verify(Context::Background(), record->scope));

  ASSERT_TRUE(started.session->Close(Context::Background()).has_value());
  // Back to the guard's own four: closing the session removes the filter's rules but must not
  // disarm the guard.
  EXPECT_EQ(GuardRules().size(), 4u);
  EXPECT_FALSE(fsys::exists(FilterJournal()));
  EXPECT_FALSE(fsys::exists(journal_));
  EXPECT_FALSE(fsys::exists(networkhost::recovery::AdapterIntentPath(journal_)));
  // The session's turn was a "stop" one and was given back.
  EXPECT_EQ(lifecycle_->ActiveSession(), kGuardedSessionID);
  EXPECT_TRUE(lifecycle_->Begin(Context::Background(), "stop"));
}

TEST_F(StartupFilterTest, AFailedEngineStartTakesThePermitAwayAndWritesNoFilterJournal) {
  // FakeEngine then returns before it sets running or seeds an adapter, so the start ends at
  // engine_start. The startup_filter stage comes earlier, so the hook has already run and its
  // cleanup has something to undo.
  engine_->fail_start = true;
  ManagedStart started = Start();
  ASSERT_FALSE(started.error.has_value());
  EXPECT_EQ(ManagedStartupStage(started.error.error()), kStageEngineStart);
  EXPECT_FALSE(started.session);
  // Four again means the permit was removed although no session was returned to close it.
  EXPECT_EQ(GuardRules().size(), 4u);
  EXPECT_FALSE(fsys::exists(FilterJournal()));
  EXPECT_FALSE(fsys::exists(journal_));
}

TEST_F(StartupFilterTest, TheHooksAreBoundOnce) {
  // A fresh table is used because SetUp has already bound deps_. The first call fills both hooks,
  // and finding them filled is what makes the second one fail.
  ManagedDependencies deps = testing::FakeEngineTable(engine_);
  ASSERT_TRUE(bindStartupFilter(deps, filter_, lifecycle_, kGuardedSessionID));
  EXPECT_FALSE(bindStartupFilter(deps, filter_, lifecycle_, kGuardedSessionID));
  EXPECT_FALSE(bindStartupFilter(deps_, nullptr, lifecycle_, kGuardedSessionID));
}

}  // namespace
}  // namespace vantora::managedtun
