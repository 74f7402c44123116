// Test support for the whole connect: the subscription the loopback backend serves, and the
// assembly's options as a test host builds them: the real engine parts, with the console break
// taken from the real vantora-core and a probe round that trusts the test's probe CA.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "client/runtime/host/vuru_assembly.h"
#include "client/runtime/vuru/engine/health_addresses.h"
#include "client/runtime/vuru/engine/probe_network.h"
#include "client/runtime/vuru/engine/xray.h"

namespace vantora::host::e2e {

inline constexpr std::string_view kSubscriptionLink = "https://sub.vantora.app/s/tok";
inline constexpr std::string_view kSubscriptionPath = "/s/tok";
// The server the subscription names; the test resolves it through the emulated resolver.
inline constexpr std::string_view kServerHost = "edge.example.com";

// A subscription with one VLESS server named by host (on `port`), and the direct outbound.
inline std::string SubscriptionProfile(int port = 443) {
  nlohmann::json outbounds = nlohmann::json::array();
  outbounds.push_back(
      {{"tag", "proxy"},
       {"protocol", "vless"},
       {"settings",
        {{"vnext",
          {{{"address", std::string(kServerHost)},
            {"port", port},
            {"users",
             {{{"id", "5f1a7c3e-2b9d-4e8f-a6c1-0d3e4f5a6b7c"}, {"encryption", "none"}}}}}}}}},
       {"streamSettings", {{"network", "tcp"}, {"security", "tls"}}}});
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  return nlohmann::json{{"remarks", "NL"}, {"outbounds", outbounds}}.dump();
}

inline std::string ConnectParams() {
  return nlohmann::json{{"subscriptionUrl", std::string(kSubscriptionLink)}}.dump();
}

// The host's parts, with what only a test changes: the console break comes from `signal_helper`
// (a test program has no such verb), and the probe round trusts `probe_ca_pem` alone.
inline VuruAssemblyParts TestParts(std::string signal_helper, std::string probe_ca_pem) {
  VuruAssemblyParts parts = DefaultVuruAssemblyParts();
  auto with_helper = [signal_helper](Result<std::shared_ptr<vuru::VuruVPNEngine>> engine) {
    if (engine) {
      if (auto xray = std::dynamic_pointer_cast<vuru::VuruXray>(*engine)) {
        xray->SetSignalHelper(signal_helper);
      }
    }
    return engine;
  };
  parts.engine_factory = [base = parts.engine_factory,
                          with_helper](const VuruEngineEnvironment& env) {
    vuru::VuruVPNEngineFactory inner = base(env);
    return vuru::VuruVPNEngineFactory(
        [inner, with_helper](std::string_view config) { return with_helper(inner(config)); });
  };
  parts.recovered_engine = [base = parts.recovered_engine, with_helper](
                               const VuruEngineEnvironment& env,
                               const vuru::VuruRecoveredOwner& owner) {
    return with_helper(base(env, owner));
  };
  parts.probe_round = [probe_ca_pem] {
    vuru::VuruProbeRoundOptions options;
    options.https.trusted_ca_pem = probe_ca_pem;
    return vuru::NewVuruProbeRound(std::make_shared<vuru::VuruHealthAddresses>(), options);
  };
  return parts;
}

struct TestHostSetup {
  std::filesystem::path engines;
  service::DataDir work_root;
  std::string signal_helper;
  std::string probe_ca_pem;
  std::string backend_ca_pem;
  uint16_t backend_port = 0;
};

// What only a test changes in the assembly's options: the engine parts of TestParts, and a
// subscription client for which every name on port 443 reaches the loopback backend.
inline void UseTestParts(VuruAssemblyOptions& options, std::string signal_helper,
                         std::string probe_ca_pem, std::string backend_ca_pem,
                         uint16_t backend_port) {
  options.parts = TestParts(std::move(signal_helper), std::move(probe_ca_pem));
  options.subscription_http.trusted_ca_pem = std::move(backend_ca_pem);
  options.subscription_http.connect_to = {"::127.0.0.1:" + std::to_string(backend_port)};
}

inline VuruAssemblyOptions TestHostOptions(const TestHostSetup& setup) {
  VuruAssemblyOptions options;
  options.engines = setup.engines;
  options.work_root = setup.work_root;
  UseTestParts(options, setup.signal_helper, setup.probe_ca_pem, setup.backend_ca_pem,
               setup.backend_port);
  return options;
}

// The named moments of a connect and a stop at which a test host can be held (and killed): in
// the engine factory (before the guard is armed), before the engine's start, as the Xray engine
// enters each stage of its start (the core launched at "process_pin"), after the start, after
// the first healthy round of the engine's own checks (its permits committed), before and after
// the engine's stop (the guard still held).
inline constexpr std::string_view kPausePoints[] = {
    "factory",           "engine_start", "binary_hash",    "binary_version",
    "native_validation", "owner_marker", "process_launch", "process_pin",
    "engine_started",    "health",       "engine_stop",    "engine_stopped"};

// An engine that calls `pause` with the point's name when it reaches `point`, then goes on.
class PausingEngine final : public vuru::VuruVPNEngine {
 public:
  using Pause = std::function<void(std::string_view point)>;
  PausingEngine(std::shared_ptr<vuru::VuruVPNEngine> inner, std::string point, Pause pause)
      : inner_(std::move(inner)), point_(std::move(point)), pause_(std::move(pause)) {}

  Status Health(const Context& ctx) override {
    Status healthy = inner_->Health(ctx);
    if (healthy) At("health");
    return healthy;
  }
  bool Running() const override { return inner_->Running(); }
  Status Start(const Context& ctx) override {
    At("engine_start");
    Status started = inner_->Start(ctx);
    if (started) At("engine_started");
    return started;
  }
  Status Stop(const Context& ctx) override {
    At("engine_stop");
    Status stopped = inner_->Stop(ctx);
    if (stopped) At("engine_stopped");
    return stopped;
  }
  std::optional<Context> Exited() const override { return inner_->Exited(); }
  std::optional<std::vector<vuru::ConnectionCheck>> ConnectionChecks() const override {
    return inner_->ConnectionChecks();
  }
  std::optional<int64_t> PingMs() const override { return inner_->PingMs(); }

 private:
  void At(std::string_view point) {
    if (point == point_) pause_(point);
  }
  std::shared_ptr<vuru::VuruVPNEngine> inner_;
  std::string point_;
  Pause pause_;
};

// The parts' engines wrapped so that they pause at `point` ("factory" pauses in the factory).
inline void PauseEnginesAt(VuruAssemblyParts& parts, std::string point,
                           PausingEngine::Pause pause) {
  parts.engine_factory = [base = parts.engine_factory, point,
                          pause](const VuruEngineEnvironment& env) {
    vuru::VuruVPNEngineFactory inner = base(env);
    return vuru::VuruVPNEngineFactory(
        [inner, point,
         pause](std::string_view config) -> Result<std::shared_ptr<vuru::VuruVPNEngine>> {
          Result<std::shared_ptr<vuru::VuruVPNEngine>> made = inner(config);
          if (!made || *made == nullptr) return made;
          if (point == "factory") pause(point);
          if (auto xray = std::dynamic_pointer_cast<vuru::VuruXray>(*made)) {
            xray->SetStageObserver([point, pause](std::string_view stage) {
              if (stage == point) pause(point);
            });
          }
          return std::shared_ptr<vuru::VuruVPNEngine>(
              std::make_shared<PausingEngine>(*made, point, pause));
        });
  };
}

}  // namespace vantora::host::e2e
