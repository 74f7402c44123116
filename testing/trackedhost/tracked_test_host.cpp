// A tracked proxy host as a process of its own, for tests that kill it: the service host's
// tracked proxy mode (the owned proxy manager over an engine manager, the coordinated binding,
// the record stores of the data folder with real epoch containment, the kill-on-close job) on
// the control pipe of the machine root in its environment, without the service's client check.
// It can hold at one named step of a tracked connect or of its stop, so a test kills it there.
//
//   vantora-tracked-test-host <data folder> <engines folder> <step or ->
//
// Prints "serving <host epoch>" once it serves and "paused <step>" when it holds; stops when its
// standard input ends. Steps: admission_before, admission_after, connect_before, core_running,
// stop_before, receipt_before, receipt_after. Test-only: never part of a product build.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/engine/manager/owned_proxy.h"
#include "client/runtime/host/network_control.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/host/server.h"
#include "client/runtime/host/tracked_proxy_binding.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/service/data_dir.h"
#include "testing/engines/engines_fixture.h"
#include "testing/host/admitting_listener.h"

namespace {

using namespace vantora;

const std::string kTestToken = std::string(64, '7');

std::string g_step;

// Holds the process at `step` when it is the one asked for, until the test kills it.
void PauseAt(const std::string& step) {
  if (step != g_step) return;
  std::printf("paused %s\n", step.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

// The engine manager, held at the connect and stop steps.
class PausingBackend final : public engine::OwnedProxyBackend {
 public:
  explicit PausingBackend(std::shared_ptr<engine::OwnedProxyBackend> inner)
      : inner_(std::move(inner)) {}
  Status Connect(const Context& ctx, const engine::EngineProfile& profile) override {
    PauseAt("connect_before");
    Status s = inner_->Connect(ctx, profile);
    if (s) PauseAt("core_running");
    return s;
  }
  Status Stop(const Context& ctx) override {
    PauseAt("stop_before");
    return inner_->Stop(ctx);
  }
  Status ConfirmProxyRetired(const Context& ctx) override {
    return inner_->ConfirmProxyRetired(ctx);
  }
  std::optional<std::string> State() const override { return inner_->State(); }
  std::optional<Status> HealthRemote(const Context& ctx,
                                     const engine::EngineProfile& profile) override {
    return inner_->HealthRemote(ctx, profile);
  }

 private:
  std::shared_ptr<engine::OwnedProxyBackend> inner_;
};

host::ProfileCodec ObjectCodec() {
  host::ProfileCodec codec;
  codec.Parse = [](std::string_view doc) -> Result<host::Profile> {
    nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    if (!j.is_object()) return Error("invalid_profile");
    host::Profile p;
    p.document = std::string(doc);
    p.tun_enabled = j.contains("tun") && j["tun"].value("enabled", false);
    return p;
  };
  codec.Compile = [](const host::Profile&) { return OkStatus(); };
  return codec;
}

int Fail(const std::string& what, const Error& error) {
  std::cerr << "tracked test host: " << what << ": " << error.Text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vantora-tracked-test-host <data folder> <engines folder> <step or ->\n";
    return 2;
  }
  const std::filesystem::path data_path = argv[1];
  const std::filesystem::path engines = argv[2];
  g_step = argv[3];
  if (Status s = platform::OwnChildren(); !s) return Fail("kill-on-close job", s.error());

  Result<service::DataDir> data = service::DataDir::Open(data_path);
  if (!data) return Fail("data folder", data.error());
  auto closures = host::openServiceProxyClosureStore(data->folder());
  if (!closures) return Fail("closure store", closures.error());
  auto recovery = host::openServiceProxyRecoveryStore(data->folder(), *closures);
  if (!recovery) return Fail("recovery store", recovery.error());

  auto codec = std::make_shared<testing::TestProfileCodec>();
  auto engine_manager = std::make_shared<engine::Manager>(
      engine::ManagerOptions{engines, data_path / "tracked-proxy-work", codec});
  auto owned = std::make_shared<engine::OwnedProxyManager>(
      std::make_shared<PausingBackend>(engine::EngineManagerBackend(engine_manager)));

  host::NetworkControlFunctions functions;
  functions.guard = [](const Context&) -> Result<std::string> { return std::string(); };
  functions.idle = [] { return true; };
  auto network = std::make_shared<host::NetworkControl>(std::move(functions));
  host::LegacyMode legacy;
  legacy.Guard = [](const Context&) -> Result<std::string> { return std::string(); };
  host::Controller controller;
  controller.Mode = std::move(legacy);
  host::EngineViewFn view = [codec](const host::Profile& p) { return codec->Parse(p.document); };
  if (Status s = host::configureCoordinatedOwnedProxyController(controller, owned, view, network);
      !s) {
    return Fail("binding", s.error());
  }
  host::TrackedProxyMode& mode = std::get<host::TrackedProxyMode>(controller.Mode);
  host::offerProxyRecords(mode, *closures, *recovery, nullptr);
  auto admit = mode.Closure->Recovery->RecordProxyAdmission.function();
  mode.Closure->Recovery->RecordProxyAdmission = [admit](const Context& ctx,
                                                         const host::ProxyAdmission& a) {
    PauseAt("admission_before");
    Status s = admit(ctx, a);
    PauseAt("admission_after");
    return s;
  };
  auto record = mode.Closure->RecordProxyClosure.function();
  mode.Closure->RecordProxyClosure = [record](const Context& ctx,
                                              const host::ProxyClosureReceipt& r) {
    PauseAt("receipt_before");
    Status s = record(ctx, r);
    PauseAt("receipt_after");
    return s;
  };

  Result<std::unique_ptr<host::PipeListener>> listener = host::testing::NewAdmittingPipeListener();
  if (!listener) return Fail("listener", listener.error());
  std::shared_ptr<host::Listener> shared_listener = std::move(*listener);
  host::ServerOptions options;
  options.profiles = ObjectCodec();
  Result<std::unique_ptr<host::Server>> server = host::Server::NewWithController(
      kTestToken, shared_listener, std::move(controller), std::move(options));
  if (!server) return Fail("server", server.error());
  std::printf("serving %s\n", (*server)->HostEpoch().c_str());
  std::fflush(stdout);
  std::thread serve([&] { (void)(*server)->Serve(); });

  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  Status closed = (*server)->Close();
  serve.join();
  ScopedContext budget = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Status shut = owned->Shutdown(budget.ctx);
  IgnoreError(engine_manager->Stop(budget.ctx));
  if (!closed) return Fail("close", closed.error());
  if (!shut) return Fail("owned proxy shutdown", shut.error());
  return 0;
}
