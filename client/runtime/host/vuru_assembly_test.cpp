// The service host's VPN session as the host builds it: a real crash protection on the emulated
// machine, real files in a checked work folder, the engine's parts as doubles; the session
// methods through the control server on a real pipe.
#include "client/runtime/host/vuru_assembly.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/host/vuru_session.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/vuru/adapter/firewall.h"
#include "client/runtime/vuru/session/status.h"
#include "testing/host/host_test_support.h"
#include "testing/host/vuru_work_test_support.h"
#include "testing/support/root.h"
#include "testing/vuru/adapter_test_support.h"
#include "testing/vuru/session_test_support.h"

namespace vantora::host {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::Harness;

// The engine's parts as doubles that remember what the assembly gave them.
struct PartsDouble {
  vuru::test::FactoryDouble factory;
  std::shared_ptr<vuru::test::EngineDouble> leftover = std::make_shared<vuru::test::EngineDouble>();
  std::optional<Error> recovered_error;
  std::mutex mu;
  std::vector<vuru::VuruRecoveredOwner> owners;
  // Stop calls of the left-over engine when the controller was first handed out.
  Status absence = OkStatus();
  std::vector<std::string> conflicts;

  VuruAssemblyParts Parts() {
    VuruAssemblyParts parts = DefaultVuruAssemblyParts();
    parts.engine_factory = [this](const VuruEngineEnvironment&) { return factory.Factory(); };
    parts.recovered_engine =
        [this](
            const VuruEngineEnvironment& env,
            const vuru::VuruRecoveredOwner& owner) -> Result<std::shared_ptr<vuru::VuruVPNEngine>> {
      EXPECT_EQ(env.marker.filename(), vuru::kVuruOwnerMarkerFile);
      EXPECT_NE(env.protection, nullptr);
      std::lock_guard hold(mu);
      owners.push_back(owner);
      if (recovered_error) return *recovered_error;
      return std::shared_ptr<vuru::VuruVPNEngine>(leftover);
    };
    parts.absence_proof = [this](const Context&, const VuruEngineEnvironment&) { return absence; };
    parts.resolve_conflict = [this](const Context&, std::string_view app) -> Status {
      std::lock_guard hold(mu);
      conflicts.emplace_back(app);
      return OkStatus();
    };
    return parts;
  }
};

class VuruAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(folder_.Make(temp_.path()));
    work_path_ = folder_.path;
    work_ = folder_.dir;
  }

  VuruAssemblyOptions Options() {
    VuruAssemblyOptions options;
    options.engines = temp_.path() / "engines";
    options.work_root = work_;
    options.parts = parts_.Parts();
    options.log = [this](std::string_view line) {
      std::lock_guard hold(log_mu_);
      log_.emplace_back(line);
    };
    return options;
  }
  Result<std::shared_ptr<VuruServiceSession>> Start() { return newServiceVuruVPN(Options()); }
  void WriteWork(std::string_view name, std::string_view text) {
    fs::TestTempDir::Write(work_path_ / name, text);
    fsys::permissions(work_path_ / name, fsys::perms::owner_read | fsys::perms::owner_write);
  }
  std::string ReadWork(std::string_view name) { return fs::TestTempDir::Read(work_path_ / name); }
  std::vector<std::string> Log() {
    std::lock_guard hold(log_mu_);
    return log_;
  }

  testing::HostFixtureEnv env_;
  fs::TestTempDir temp_;
  testing::VuruWorkFolder folder_;
  fsys::path work_path_;
  service::DataDir work_;
  PartsDouble parts_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(VuruAssemblyTest, StartRetiresWhatTheOwnerMarkerNames) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    vuru::VuruRecoveredOwner owner;  // what the recovered engine is made for
    bool logged = false;             // the marker's error was written to the host's log
  } cases[] = {
      // No marker: the engine's leftovers are still looked for by the naming rule.
      {"absent", std::nullopt, {"", 0, 0, false}, false},
      {"adapter seen",
       R"({"name":"VantoraVuru-ui","index":7,"luid":99})",
       {"VantoraVuru-ui", 7, 99, true},
       false},
      {"before the adapter",
       "{\"name\":\"VantoraVuru-ui\",\"index\":0}\n",
       {"VantoraVuru-ui", 0, 0, true},
       false},
      // A marker that does not decode stands for an unknown owner: the host still starts.
      {"damaged", R"({"name":"VantoraVuru-ui","ind)", {"", 0, 0, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts_.owners.clear();
    parts_.leftover = std::make_shared<vuru::test::EngineDouble>();
    fsys::remove(work_path_ / vuru::kVuruOwnerMarkerFile);
    if (c.marker) WriteWork(vuru::kVuruOwnerMarkerFile, *c.marker);
    Result<std::shared_ptr<VuruServiceSession>> session = Start();
    ASSERT_TRUE(session) << session.error().Text();
    ASSERT_EQ(parts_.owners.size(), 1u);
    EXPECT_EQ(parts_.owners[0], c.owner);
    // Retired before the controller is handed out.
    EXPECT_EQ(parts_.leftover->stop_calls(), 1);
    EXPECT_EQ((*session)->vpn()->Status().state, vuru::kStateIdle);
    EXPECT_TRUE((*session)->vpn()->Idle());
    const bool logged =
        !Log().empty() && Log().back().find("vuru_recovery_marker_invalid") != std::string::npos;
    EXPECT_EQ(logged, c.logged);
    ASSERT_TRUE((*session)->vpn()->Shutdown(Context::Background()));
  }
}

TEST_F(VuruAssemblyTest, MarkersThatStopTheStart) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string code;
  } cases[] = {
      {"foreign adapter",
       [&] { WriteWork(vuru::kVuruOwnerMarkerFile, R"({"name":"Ethernet 2","index":4})"); },
       std::string(vuru::kVuruRecoveryMarkerInvalid)},
      {"not the engine's prefix",
       [&] { WriteWork(vuru::kVuruOwnerMarkerFile, R"({"name":"OtherVpn-ui","index":4})"); },
       std::string(vuru::kVuruRecoveryMarkerInvalid)},
      {"unreadable", [&] { fsys::create_directory(work_path_ / vuru::kVuruOwnerMarkerFile); },
       std::string(vuru::kVuruRecoveryMarkerUnreadable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(work_path_ / vuru::kVuruOwnerMarkerFile);
    c.plant();
    Result<std::shared_ptr<VuruServiceSession>> session = Start();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().Code(), c.code) << session.error().Text();
    EXPECT_TRUE(parts_.owners.empty());
  }
  // None of them kept the machine's owner lease: a start without the marker succeeds.
  fsys::remove_all(work_path_ / vuru::kVuruOwnerMarkerFile);
  Result<std::shared_ptr<VuruServiceSession>> session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_TRUE((*session)->vpn()->Shutdown(Context::Background()));
}

TEST_F(VuruAssemblyTest, LeftoversThatCannotBeRetiredKeepTheSessionInRecovery) {
  struct Case {
    std::string name;
    std::optional<Error> maker_error;
    std::optional<Error> stop_error;
  } cases[] = {
      {"stop fails", std::nullopt, Error("vuru_tun_cleanup_unconfirmed")},
      {"no engine object", Error(engine::kEngineUnavailable), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWork(vuru::kVuruOwnerMarkerFile, R"({"name":"VantoraVuru-ui","index":7})");
    parts_.recovered_error = c.maker_error;
    parts_.leftover = std::make_shared<vuru::test::EngineDouble>();
    parts_.leftover->stop_error = c.stop_error;
    Result<std::shared_ptr<VuruServiceSession>> session = Start();
    ASSERT_TRUE(session) << session.error().Text();
    ASSERT_TRUE((*session)->leftover_error());
    const vuru::VuruVPNStatus status = (*session)->vpn()->Status();
    EXPECT_EQ(status.state, vuru::kStateRecoveryRequired);
    EXPECT_EQ(status.error_code, "vuru_cleanup_unconfirmed");
    EXPECT_FALSE((*session)->vpn()->Idle());
    IgnoreError((*session)->vpn()->Shutdown(Context::Background()));  // the leftover stays
  }
}

// The warm-up runs the core's own binary (its version check): a retirement proving beside it
// that no core runs would take that run for a core left behind. The leftover's stop gives a
// warm-up that was already started half a second to show itself; none may.
TEST_F(VuruAssemblyTest, TheWarmUpStartsOnlyOnceTheLeftoverIsRetired) {
  struct WatchfulLeftover : vuru::test::EngineDouble {
    std::shared_future<void> warm_up_began;
    bool overlapped = false;
    Status Stop(const Context& ctx) override {
      overlapped = warm_up_began.wait_for(500ms) == std::future_status::ready;
      return EngineDouble::Stop(ctx);
    }
  };
  WriteWork(vuru::kVuruOwnerMarkerFile, R"({"name":"VantoraVuru-ui","index":7})");
  std::promise<void> began;
  auto leftover = std::make_shared<WatchfulLeftover>();
  leftover->warm_up_began = began.get_future().share();
  parts_.leftover = leftover;
  VuruAssemblyOptions options = Options();
  options.parts.warm_up = [&began](const Context&, const VuruEngineEnvironment&) {
    began.set_value();
    return std::function<void()>();
  };
  Result<std::shared_ptr<VuruServiceSession>> session = newServiceVuruVPN(std::move(options));
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(leftover->stop_calls(), 1);
  EXPECT_FALSE(leftover->overlapped) << "the warm-up ran while the leftover was being retired";
  ASSERT_EQ(leftover->warm_up_began.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE((*session)->vpn()->Shutdown(Context::Background()));
}

TEST_F(VuruAssemblyTest, StrictModeThroughTheSessionMethodsWritesTheSettingsFile) {
  Result<std::shared_ptr<VuruServiceSession>> session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  Controller controller;
  controller.Mode = LegacyMode{.VuruVPN = NewVuruSession((*session)->vpn())};
  Harness h(std::move(controller));
  auto reply = [&](std::string method, std::string params) {
    return nlohmann::json::parse(Call(h.Req(std::move(method), std::move(params), h.epoch())));
  };
  struct Step {
    std::string method;
    std::string params;
    std::string file;
  } steps[] = {
      {"set_vuru_strict_mode", R"({"strictMode":true})", "{\n  \"strictMode\": true\n}"},
      // autoConnect false is never written.
      {"set_vuru_auto_connect", R"({"autoConnect":false})", "{\n  \"strictMode\": true\n}"},
      {"set_vuru_auto_connect", R"({"autoConnect":true})",
       "{\n  \"strictMode\": true,\n  \"autoConnect\": true\n}"},
      {"set_vuru_strict_mode", R"({"strictMode":false})",
       "{\n  \"strictMode\": false,\n  \"autoConnect\": true\n}"},
      {"set_vuru_auto_connect", R"({"autoConnect":false})", "{\n  \"strictMode\": false\n}"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.params);
    nlohmann::json r = reply(step.method, step.params);
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(ReadWork(vuru::kVuruSettingsFile), step.file);
    struct stat st {};
    ASSERT_EQ(::stat((work_path_ / vuru::kVuruSettingsFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // With no session the choice waits for the next one: no guard was armed.
  EXPECT_EQ(reply("vuru_vpn_status", "")["diagnostic"]["protectionActive"], false);
}

TEST_F(VuruAssemblyTest, TheNextStartReadsStrictModeFromTheSettingsFile) {
  WriteWork(vuru::kVuruSettingsFile, "{\n  \"strictMode\": true\n}");
  Result<std::shared_ptr<VuruServiceSession>> session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_TRUE((*session)->vpn()->Status().strict_mode);
  ASSERT_TRUE((*session)->vpn()->Shutdown(Context::Background()));
}

TEST_F(VuruAssemblyTest, ProtectionRefusesWhileTheOwnerMarkerRemains) {
  Result<std::shared_ptr<VuruServiceSession>> session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  vuru::VuruVPNProtection& protection = *(*session)->protection();
  const Context ctx = Context::Background();
  // An engine's marker appears (a run the start-up did not see): nothing may be armed over it.
  WriteWork(vuru::kVuruOwnerMarkerFile, R"({"name":"VantoraVuru-ui","index":7})");
  Status armed = protection.Arm(ctx);
  ASSERT_FALSE(armed);
  EXPECT_TRUE(armed.error().Is(kVuruOwnerOrUnknownRemains)) << armed.error().Text();
  // Without it, the engine's own absence proof decides.
  fsys::remove(work_path_ / vuru::kVuruOwnerMarkerFile);
  parts_.absence = Error("vuru_xray_process_remains");
  armed = protection.Arm(ctx);
  ASSERT_FALSE(armed);
  EXPECT_TRUE(armed.error().Is("vuru_xray_process_remains")) << armed.error().Text();
  parts_.absence = OkStatus();
  protection.SetStrictMode(true);
  ASSERT_TRUE(protection.Arm(ctx));
  EXPECT_TRUE(protection.Active());
  ASSERT_TRUE(protection.Release(ctx));
  ASSERT_TRUE((*session)->vpn()->Shutdown(ctx));
}

// A core that died leaves its own filtering sublayer and filters behind, with no owner marker: no
// protection is armed or released over them, and the failures of the engine's two proofs come
// back joined.
TEST_F(VuruAssemblyTest, AnEngineSublayerLeftWithoutAMarkerRefusesArmAndRelease) {
  Result<std::shared_ptr<VuruServiceSession>> session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  vuru::VuruVPNProtection& protection = *(*session)->protection();
  const Context ctx = Context::Background();
  // The default parts' filtering proof runs on the emulated machine; the other proof is the
  // double's.
  const fsys::path engine = engine::EngineExecutablePath(temp_.path() / "engines", engine::kXray);
  const platform::WfpSublayer sublayer = vuru::testing::XraySublayer(1);
  auto plant = [&] {
    ASSERT_TRUE(vuru::testing::AddWfpObjects(sublayer, vuru::testing::XrayFilters(sublayer, engine)));
  };
  auto clear = [&] { ASSERT_TRUE(vuru::vuruNativeFirewall(ctx, engine, /*remove=*/true)); };
  protection.SetStrictMode(true);

  ASSERT_NO_FATAL_FAILURE(plant());
  Status armed = protection.Arm(ctx);
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error().Text(), "vuru_wfp_remains");
  EXPECT_FALSE(protection.Active());
  parts_.absence = Error("vuru_xray_still_running");
  armed = protection.Arm(ctx);
  ASSERT_FALSE(armed);
  EXPECT_TRUE(armed.error().Is("vuru_xray_still_running")) << armed.error().Text();
  EXPECT_TRUE(armed.error().Is("vuru_wfp_remains")) << armed.error().Text();
  EXPECT_EQ(armed.error().Text(), "vuru_xray_still_running\nvuru_wfp_remains");
  EXPECT_FALSE(protection.Active());

  // A clean machine arms; the sublayer appearing under the guard keeps it from being released.
  parts_.absence = OkStatus();
  ASSERT_NO_FATAL_FAILURE(clear());
  ASSERT_TRUE(protection.Arm(ctx));
  EXPECT_TRUE(protection.Active());
  ASSERT_NO_FATAL_FAILURE(plant());
  Status released = protection.Release(ctx);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().Text(), "vuru_wfp_remains");
  EXPECT_TRUE(protection.Pending());
  ASSERT_NO_FATAL_FAILURE(clear());
  ASSERT_TRUE(protection.Release(ctx));
  EXPECT_FALSE(protection.Pending());
  ASSERT_TRUE((*session)->vpn()->Shutdown(ctx));
}

TEST_F(VuruAssemblyTest, TheSessionHoldsTheNetworkWhileItIsNotIdle) {
  bool engines_idle = true;
  std::string recovery_code;
  NetworkControlFunctions functions;
  functions.guard = [&](const Context&) -> Result<std::string> { return recovery_code; };
  functions.idle = [&] { return engines_idle; };
  auto network = std::make_shared<NetworkControl>(std::move(functions));

  WriteWork(vuru::kVuruOwnerMarkerFile, R"({"name":"VantoraVuru-ui","index":7})");
  parts_.leftover->stop_error = Error("vuru_tun_cleanup_unconfirmed");
  Result<std::shared_ptr<VuruServiceSession>> session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  bindVuruVPN(**session, network);

  // A leftover still unproven: the other network work of the host is refused.
  EXPECT_EQ(network->Guard()(Context::Background()).value(), kVuruActiveOrRecoveryRequired);
  EXPECT_FALSE(network->IdleTest()());

  // Once a stop proves it gone, the host's own guard and idle test decide again.
  parts_.leftover->stop_error.reset();
  ASSERT_TRUE((*session)->vpn()->Stop(Context::Background(), ""));
  EXPECT_EQ(network->Guard()(Context::Background()).value(), "");
  EXPECT_TRUE(network->IdleTest()());
  recovery_code = "recovery_required";
  EXPECT_EQ(network->Guard()(Context::Background()).value(), "recovery_required");

  // The session's admission: busy while another network operation holds the lock, refused
  // while the host's guard or idle test refuse, and the lock given back each time.
  VuruAdmission& admission = (*session)->admission();
  Result<std::function<void()>> refused = admission.Admit(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kNetworkNotIdle);
  recovery_code.clear();
  engines_idle = false;
  refused = admission.Admit(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kNetworkNotIdle);
  engines_idle = true;
  ASSERT_TRUE(network->lifecycle().TryLock());
  refused = admission.Admit(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kNetworkOperationBusy);
  network->lifecycle().Unlock();
  Result<std::function<void()>> admitted = admission.Admit(Context::Background());
  ASSERT_TRUE(admitted) << admitted.error().Text();
  EXPECT_FALSE(network->lifecycle().TryLock());
  (*admitted)();
  ASSERT_TRUE(network->lifecycle().TryLock());
  network->lifecycle().Unlock();
  network->Close();
  refused = admission.Admit(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kNetworkNotIdle);
  ASSERT_TRUE((*session)->vpn()->Shutdown(Context::Background()));
}

// The expiry hook runs inside the connect that holds the operation lease; a stop that waited for
// that lease would hold the connect for the whole 30 s stop budget.
TEST(VuruExpiryStopperTest, AnExpiryDuringAConnectNeverWaitsForItsLease) {
  vuru::VuruVPNOptions options;
  auto protection = std::make_shared<vuru::test::ProtectionDouble>();
  options.protection = protection;
  VuruExpiryStopper stopper(Clock::System());
  options.hooks.Prepare = [&stopper](const Context&, std::string_view) -> Result<std::string> {
    stopper.Expired();
    return Error("subscription_expired");
  };
  vuru::test::FactoryDouble factory;
  auto vpn = std::make_shared<vuru::VuruVPN>(options, factory.Factory());
  stopper.Bind(vpn);
  const auto started = std::chrono::steady_clock::now();
  Status connected = vpn->Connect(Context::Background(), R"({"subscriptionUrl":"x"})");
  stopper.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_FALSE(connected);
  EXPECT_NE(vpn->Status().state, vuru::kStatePreparing);
  EXPECT_EQ(factory.engine->start_calls(), 0);
}

// A user interface process: it runs until the test closes its pipe.
class UIProcess {
 public:
  UIProcess() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    writer_ = fds[1];
  }
  ~UIProcess() {
    End();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  void End() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int writer_ = -1;
};

TEST(VuruUIWatcherTest, TheUserInterfaceLeavingEndsOnlyANonStrictSession) {
  struct Case {
    std::string name;
    bool strict;
    bool same_session;
    std::string_view after;
  } cases[] = {
      {"non-strict", false, true, vuru::kStateIdle},
      {"strict", true, true, vuru::kStateConnected},
      {"another session", false, false, vuru::kStateConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vuru::VuruVPNOptions options;
    options.protection = std::make_shared<vuru::test::ProtectionDouble>();
    options.strict_mode = c.strict;
    vuru::test::FactoryDouble factory;
    auto vpn = std::make_shared<vuru::VuruVPN>(options, factory.Factory());
    ASSERT_TRUE(vpn->Connect(Context::Background(), R"({"config":{}})"));
    const std::string id = vpn->Status().session_id;
    UIProcess ui;
    TaskGroup tasks;
    ScopedContext life = WithCancel(Context::Background());
    watchUIProcess(tasks, life.ctx, vpn, Clock::System(), c.same_session ? id : "another",
                   ui.pid());
    // Nothing happens while the user interface runs.
    EXPECT_EQ(vpn->Status().state, vuru::kStateConnected);
    ui.End();
    tasks.Join();  // the watcher has seen the exit and acted on it
    EXPECT_EQ(vpn->Status().state, c.after);
    ASSERT_TRUE(vpn->Shutdown(Context::Background()));
  }
}

TEST(VuruUIWatcherTest, NoProcessToWatchStartsNoTask) {
  vuru::VuruVPNOptions options;
  options.protection = std::make_shared<vuru::test::ProtectionDouble>();
  vuru::test::FactoryDouble factory;
  auto vpn = std::make_shared<vuru::VuruVPN>(options, factory.Factory());
  ASSERT_TRUE(vpn->Connect(Context::Background(), R"({"config":{}})"));
  const std::string id = vpn->Status().session_id;
  TaskGroup tasks;
  ScopedContext life = WithCancel(Context::Background());
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    watchUIProcess(tasks, life.ctx, vpn, Clock::System(), id, pid);
  }
  tasks.Join();
  EXPECT_EQ(vpn->Status().state, vuru::kStateConnected);
  ASSERT_TRUE(vpn->Shutdown(Context::Background()));
}

TEST_F(VuruAssemblyTest, DefaultPartsServeTheStatus) {
  VuruAssemblyOptions options = Options();
  options.parts = DefaultVuruAssemblyParts();
  Result<std::shared_ptr<VuruServiceSession>> session = newServiceVuruVPN(std::move(options));
  ASSERT_TRUE(session) << session.error().Text();
  Controller controller;
  controller.Mode = LegacyMode{.VuruVPN = NewVuruSession((*session)->vpn())};
  Harness h(std::move(controller));
  nlohmann::json status = nlohmann::json::parse(Call(h.Req("vuru_vpn_status", "", h.epoch())));
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["state"], "idle");
  nlohmann::json resolved = nlohmann::json::parse(
      Call(h.Req("resolve_vuru_conflict", R"({"appName":"OtherVPN"})", h.epoch())));
  EXPECT_EQ(resolved["ok"], true) << resolved.dump();
}

}  // namespace
}  // namespace vantora::host
