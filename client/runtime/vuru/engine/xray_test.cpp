// The engine against the Xray TUN double (a real child process) and the real `vantora-core`
// console-break helper, on a private emulated machine.
#include "client/runtime/vuru/engine/xray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/engine/warmup.h"
#include "client/runtime/vuru/engine/xray_test_support.h"
#include "client/runtime/vuru/session/failure_codes.h"
#include "testing/support/eventually.h"
#include "testing/support/scoped_env.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::FileText;
using testing::WriteText;
using vantora::testing::Eventually;
using vantora::testing::ScopedEnv;

class XrayEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::InstallXrayDouble(engines_);
    stdfs::create_directories(record_);
    SetDouble({});
  }
  void TearDown() override {
    // A test that failed half-way must not leave a core running.
    if (engine_ && engine_->Running()) {
      ManualClock clock;
      std::thread ticker([&] {
        while (engine_->Running()) {
          if (clock.WaitForTimers(1, std::chrono::milliseconds(20)))
            clock.Advance(kVuruXrayStopGrace);
        }
      });
      IgnoreError(engine_->Stop(Context::Background(clock)));  // clean-up only
      ticker.join();
    }
  }

  // The double's instructions beside it, with `extra` merged in.
  void SetDouble(const json& extra) {
    json control = {{"machine_root", machine_.path().string()}, {"record_dir", record_.string()}};
    if (extra.is_object()) control.update(extra);
    WriteText(engines_ / "xray.double.json", control.dump());
  }

  std::shared_ptr<VuruXray> NewEngine(bool strict = true) {
    protection_ = std::make_shared<testing::ProtectionDouble>(strict);
    std::shared_ptr<VuruXray> engine =
        testing::NewTestEngine(engines_, work_, marker_, protection_);
    if (!engine) return nullptr;
    engine->SetCleanup(cleanup_);
    engine->SetSignalHelper(VANTORA_CORE_BINARY);
    engine->SetValidationCache(std::make_shared<VuruValidationCache>());
    return engine;
  }

  // The configuration the engine hands the core: normalised with the error log in the work
  // folder.
  std::string Normalized() const {
    return *normalizeVuruConfig(testing::BaseConfig().dump(), work_.string());
  }

  bool Recorded(std::string_view name) const { return stdfs::exists(record_ / name); }

  platform::machine_test::TempMachineRoot machine_;
  fs::TestTempDir dir_;
  stdfs::path engines_ = dir_ / "engines";
  stdfs::path work_ = dir_ / "data" / "vuru";
  stdfs::path marker_ = work_ / std::string(kVuruOwnerMarkerName);
  stdfs::path record_ = dir_ / "record";
  std::shared_ptr<testing::ProtectionDouble> protection_;
  std::shared_ptr<testing::CleanupDouble> cleanup_ = std::make_shared<testing::CleanupDouble>();
  std::shared_ptr<VuruXray> engine_;
};

// Collects what the core writes on standard output.
class TraceSink final : public VuruRoutingTraceSink {
 public:
  void Reset(std::string_view config) override {
    std::lock_guard lock(mu_);
    resets_.emplace_back(config);
  }
  void Feed(platform::FileHandle output) override {
    // The double writes nothing on standard output; holding the end open is enough.
    output_ = std::move(output);
  }
  std::vector<std::string> Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> resets_;
  platform::FileHandle output_;
};

TEST_F(XrayEngineTest, CoreGetsExactlyItsConfigurationAndTheFourVariables) {
  struct Case {
    const char* name;
    bool traced;
    std::optional<std::string> temp;
  } const cases[] = {
      {"no routing trace", false, "/tmp/core-temp"},
      {"routing trace attached", true, "/tmp/core-temp"},
      {"no TEMP in the host", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(record_);
    stdfs::create_directories(record_);
    ScopedEnv system_root("SystemRoot", "C:\\Windows");
    ScopedEnv windir("WINDIR", "C:\\Windows");
    ScopedEnv temp("TEMP", c.temp);
    ScopedEnv tmp("TMP", "/tmp/core-tmp");
    ScopedEnv secret("VANTORA_SECRET_FOR_NOBODY", "must not reach the core");

    engine_ = NewEngine();
    ASSERT_TRUE(engine_);
    auto sink = std::make_shared<TraceSink>();
    if (c.traced) engine_->SetRoutingTrace(sink);
    Status started = engine_->Start(Context::Background());
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_TRUE(engine_->Running());
    EXPECT_FALSE(engine_->holdsConfig());
    // Before any health round the marker names the adapter and nothing else.
    EXPECT_EQ(FileText(marker_), "{\"name\":\"VantoraVuru-ui\",\"index\":0}\n");
    ASSERT_TRUE(Eventually([&] { return Recorded("environ") && Recorded("up"); }));

    std::string expected_env = "SystemRoot=C:\\Windows\nWINDIR=C:\\Windows\n";
    if (c.temp) expected_env += "TEMP=" + *c.temp + "\n";
    expected_env += "TMP=/tmp/core-tmp\n";
    EXPECT_EQ(FileText(record_ / "environ"), expected_env);

    const std::string got = FileText(record_ / "stdin");
    if (!c.traced) {
      EXPECT_EQ(got, Normalized());
      EXPECT_TRUE(sink->Resets().empty());
    } else {
      json expected = json::parse(Normalized());
      expected["log"]["access"] = "";
      json seen = json::parse(got);
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(seen["log"]["maskAddress"], "half");
      EXPECT_EQ(seen["log"]["error"], (work_ / "vuru-error.log").string());
      ASSERT_EQ(sink->Resets().size(), 1u);
      EXPECT_EQ(sink->Resets()[0], got);
    }

    // The double leaves on the break it gets through the helper: not killed, adapter gone,
    // marker deleted, overlay closed.
    Status stopped = engine_->Stop(Context::Background());
    ASSERT_TRUE(stopped) << stopped.error().Text();
    EXPECT_FALSE(engine_->Running());
    EXPECT_EQ(FileText(record_ / "ended"), "break");
    EXPECT_FALSE(stdfs::exists(marker_));
    EXPECT_FALSE(engine_->ownsMarker());
    EXPECT_GE(protection_->overlay_closes.load(), 1);
  }
}

TEST_F(XrayEngineTest, BuildRecordOfAnotherRevisionIsRefusedBeforeAnyProcessRuns) {
  testing::InstallXrayDouble(engines_, "0000000000000000000000000000000000000000");
  Result<std::shared_ptr<VuruXray>> engine =
      newVuruXrayEngine(testing::BaseConfig().dump(), engines_, work_, marker_,
                        std::make_shared<testing::ProtectionDouble>(true));
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().Is(engine::ErrBinary)) << engine.error().Text();
  EXPECT_EQ(connectFailureCodeAt(engine.error(), ""), "connect_binary_hash_mismatch");
  EXPECT_TRUE(stdfs::is_empty(record_));
  EXPECT_FALSE(stdfs::exists(marker_));
}

TEST_F(XrayEngineTest, LeftoverMarkerStopsStartAtTheOwnerMarkerStage) {
  stdfs::create_directories(work_);
  WriteText(marker_, "{\"name\":\"VantoraVuru-ui\",\"index\":12}\n");
  engine_ = NewEngine();
  ASSERT_TRUE(engine_);
  Status started = engine_->Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().HasWinCode(win::kErrorFileExists)) << started.error().Text();
  EXPECT_FALSE(engine_->Running());
  EXPECT_FALSE(engine_->ownsMarker());
  EXPECT_FALSE(engine_->Exited());
  EXPECT_FALSE(Recorded("stdin"));  // no core was launched
  EXPECT_EQ(FileText(marker_), "{\"name\":\"VantoraVuru-ui\",\"index\":12}\n");
}

TEST_F(XrayEngineTest, ExitedFiresOnceWhenTheCoreDies) {
  SetDouble({{"exit_at_once", true}});
  engine_ = NewEngine();
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(engine_->Start(Context::Background()));
  std::optional<Context> exited = engine_->Exited();
  ASSERT_TRUE(exited);
  std::atomic<int> fired{0};
  std::promise<void> ended;
  exited->OnDone([&] {
    if (fired.fetch_add(1) == 0) ended.set_value();
  });
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(fired.load(), 1);
  // The core already exited: Stop goes straight to the overlay and the retirement.
  ASSERT_TRUE(engine_->Stop(Context::Background()));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(stdfs::exists(marker_));
}

TEST_F(XrayEngineTest, CoreThatIgnoresTheBreakIsKilledOnlyAfterTenSeconds) {
  SetDouble({{"on_break", "ignore"}});
  engine_ = NewEngine();
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(engine_->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Recorded("up"); }));

  ManualClock clock;
  std::future<Status> stop =
      std::async(std::launch::async, [&] { return engine_->Stop(Context::Background(clock)); });
  // The grace period has begun once its timer waits on the clock: the helper has run.
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(30)));
  clock.Advance(kVuruXrayStopGrace - std::chrono::milliseconds(1));
  EXPECT_TRUE(engine_->Running());
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Status stopped = stop.get();
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_FALSE(engine_->Running());
  EXPECT_FALSE(Recorded("ended"));  // killed, it never ended on its own
  EXPECT_FALSE(stdfs::exists(marker_));
}

TEST_F(XrayEngineTest, ContextEndDuringTheGraceKillsTheCoreAndKeepsTheMarker) {
  SetDouble({{"on_break", "ignore"}});
  engine_ = NewEngine();
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(engine_->Start(Context::Background()));
  // A core ignores breaks only once it has started to: a break that comes while the program is
  // still being loaded ends it by the default action (the waiter logs "signal=2") and the stop
  // has no grace to wait out. The double says it is up after it has blocked them.
  ASSERT_TRUE(Eventually([&] { return Recorded("up"); }));

  ManualClock clock;
  ScopedContext stop_ctx = WithCancel(Context::Background(clock));
  std::future<Status> stop =
      std::async(std::launch::async, [&] { return engine_->Stop(stop_ctx.ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(30)));
  stop_ctx.cancel.Cancel();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Status stopped = stop.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), kContextCanceled);
  EXPECT_TRUE(Eventually([&] { return !engine_->Running(); }));
  EXPECT_FALSE(Recorded("ended"));
  EXPECT_TRUE(stdfs::exists(marker_));
  EXPECT_TRUE(engine_->ownsMarker());
  EXPECT_EQ(cleanup_->cleans.load(), 0);

  // A later Stop on the same object goes straight to the retirement.
  ASSERT_TRUE(engine_->Stop(Context::Background()));
  EXPECT_FALSE(stdfs::exists(marker_));
}

// Once the core is gone the stop closes the protection overlay, then retires, whatever the close
// answered: only the retirement decides, and when both fail the stop carries both, the overlay's
// failure first.
TEST_F(XrayEngineTest, StopClosesTheOverlayThenRetiresAndOnlyTheRetirementDecides) {
  // A cleanup that notes how many overlay closes came before each of its runs.
  class OrderedCleanup final : public VuruEngineCleanup {
   public:
    explicit OrderedCleanup(const testing::ProtectionDouble& protection)
        : protection_(protection) {}
    Status cleanResources(const Context&, std::string_view, const stdfs::path&, bool) override {
      closes_before.push_back(protection_.overlay_closes.load());
      if (error) return *error;
      return OkStatus();
    }
    Status retirementCheck(const Context&, std::string_view, const stdfs::path&) override {
      return OkStatus();
    }
    std::optional<Error> error;
    std::vector<int> closes_before;

   private:
    const testing::ProtectionDouble& protection_;
  };
  auto protection = std::make_shared<testing::ProtectionDouble>(true);
  protection->overlay_error = Error("vuru_overlay_close_failed");
  std::shared_ptr<VuruXray> engine =
      recoveredVuruXrayEngine(engines_, marker_, vuruOwner{}, /*owns_marker=*/false, protection);
  auto cleanup = std::make_shared<OrderedCleanup>(*protection);
  engine->SetCleanup(cleanup);

  Status stopped = engine->Stop(Context::Background());
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(protection->overlay_closes.load(), 1);
  EXPECT_EQ(cleanup->closes_before, std::vector<int>{1});

  cleanup->error = Error("vuru_adapter_not_down");
  ManualClock clock;
  ScopedContext bounded = WithTimeout(Context::Background(clock), std::chrono::seconds(1));
  stopped = testing::WithTicking<Status>(clock, [&] { return engine->Stop(bounded.ctx); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "vuru_overlay_close_failed\nvuru_cleanup_unconfirmed");
  EXPECT_TRUE(stopped.error().Is("vuru_overlay_close_failed"));
  EXPECT_TRUE(stopped.error().Is("vuru_cleanup_unconfirmed"));
  EXPECT_TRUE(stopped.error().Is("vuru_adapter_not_down"));
  EXPECT_EQ(protection->overlay_closes.load(), 2);
  EXPECT_EQ(cleanup->closes_before.at(1), 2);
}

// Leaves every table as it is: the leftovers stay until someone else removes them.
class IdleCleanup final : public VuruEngineCleanup {
 public:
  Status cleanResources(const Context&, std::string_view, const stdfs::path&, bool) override {
    return OkStatus();
  }
  Status retirementCheck(const Context&, std::string_view, const stdfs::path&) override {
    return OkStatus();
  }
};

// The engine the host builds from a marker at start: no core to stop, only leftovers to retire.
TEST_F(XrayEngineTest, RecoveredEngineRetiresOnlyWhenItsLeftoversAreProvenGone) {
  constexpr uint64_t kLuid = 0x35000001000000;
  const json seed = {{"interfaces",
                      {{{"index", 7}, {"alias", "Ethernet"}, {"type", 6}, {"operStatus", 1}},
                       {{"index", 40},
                        {"alias", "VantoraVuru-ui"},
                        {"guid", vuruAdapterGuid("VantoraVuru-ui")},
                        {"luid", kLuid},
                        {"type", 53},
                        {"operStatus", 2}}}},
                     {"routes", {{{"destination", "0.0.0.0/1"}, {"index", 40}}}}};
  struct Case {
    const char* name;
    bool cleanup_removes;
    bool marker_present;
    bool retired;
  } const cases[] = {
      {"cleanup removes the route", true, true, true},
      {"marker already deleted by someone else", true, false, true},
      {"a route stays on the owner's adapter", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::SeedNet(Context::Background(), seed));
    stdfs::create_directories(work_);
    if (c.marker_present) {
      WriteText(marker_, vuruOwnerDocument({"VantoraVuru-ui", 40, kLuid}));
    } else {
      stdfs::remove(marker_);
    }
    std::shared_ptr<VuruXray> engine =
        recoveredVuruXrayEngine(engines_, marker_, {"VantoraVuru-ui", 40, kLuid}, true, nullptr);
    if (c.cleanup_removes) {
      engine->SetCleanup(cleanup_);
    } else {
      engine->SetCleanup(std::make_shared<IdleCleanup>());
    }
    ManualClock clock;
    ScopedContext ctx = WithCancel(Context::Background(clock));
    Status stopped = testing::WithTicking<Status>(
        clock, [&] { return engine->Stop(ctx.ctx); },
        [&](std::chrono::milliseconds elapsed) {
          if (elapsed >= std::chrono::seconds(1)) ctx.cancel.Cancel();
        });
    if (c.retired) {
      EXPECT_TRUE(stopped) << stopped.error().Text();
      EXPECT_FALSE(stdfs::exists(marker_));
      EXPECT_FALSE(engine->ownsMarker());
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_TRUE(stopped.error().Is("vuru_cleanup_unconfirmed")) << stopped.error().Text();
      EXPECT_TRUE(stopped.error().Is("vuru_routes_remain")) << stopped.error().Text();
      EXPECT_TRUE(stdfs::exists(marker_));
      EXPECT_TRUE(engine->ownsMarker());
    }
  }
}

// The warm-up at host start hashes the installed core and runs its version check once, so the
// first launch finds both cached; a record that names another engine warms nothing.
TEST_F(XrayEngineTest, WarmUpFillsTheCacheFromTheBuildRecord) {
  const json record = json::parse(fs::TestTempDir::Read(engines_ / "xray.build.json"));
  const std::string hash = record["sha256"];
  auto never = [](const Context&) -> Status { return Error("check_ran_again"); };

  VuruValidationCache warm;
  WarmVuruValidationCache(Context::Background(), warm, engines_);
  EXPECT_TRUE(warm.Version(Context::Background(), hash, never));

  json other = record;
  other["id"] = "sing-box";
  WriteText(engines_ / "xray.build.json", other.dump());
  VuruValidationCache cold;
  WarmVuruValidationCache(Context::Background(), cold, engines_);
  EXPECT_TRUE(cold.Version(Context::Background(), hash, never).error().Is("check_ran_again"));
}

}  // namespace
}  // namespace vantora::vuru
