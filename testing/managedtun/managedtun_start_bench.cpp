// A managed start from nothing to "tun_proxy_ready", and its Close, on the kernel's tables of a
// network namespace of the benchmark's own: the engine double as a real program brings its tun
// link up, the pipeline waits for it, journals it and puts the leased routes on it; Close takes
// all of it away. The egress health check and the data-plane probe need a far side, which the
// namespace has not: they pass at once here, so the figures are the pipeline's own cost with the
// engine, the adapter, the journals and the routes. Needs root.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/experiment.h"
#include "client/runtime/managedtun/probes_test_support.h"
#include "client/runtime/platform/identity/elevation.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/engines/engines_fixture.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::managedtun {
namespace {

struct Setup {
  platform::testing::ScopedMachineRoot machine;
  std::unique_ptr<platform::net_test::TestNamespace> ns;
  fs::TestTempDir dir;
  profile::Profile profile;

  bool Ready(benchmark::State& state, const char* engine) {
    if (!platform::IsElevated()) {
      state.SkipWithError("needs root");
      return false;
    }
    ns = std::make_unique<platform::net_test::TestNamespace>();
    if (!vantora::testing::InstallTestEngines(dir.path() / "engines")) {
      state.SkipWithError("could not install the engines");
      return false;
    }
    std::ofstream(dir.path() / "engines" / (std::string(engine) + ".double.json"))
        << nlohmann::json{{"machine_root", machine.path().string()}}.dump();
    nlohmann::ordered_json doc = std::string(engine) == "sing-box"
                                     ? profile::testing::SingBox()
                                     : profile::testing::MihomoHysteria2();
    doc["server"] = {{"host", "203.0.113.20"}, {"port", 8443}};
    doc["healthUrl"] = "https://health.example.com/generate_204";
    doc["tun"] = {{"enabled", true}};
    Result<profile::Profile> parsed = profile::Parse(doc.dump());
    if (!parsed) {
      state.SkipWithError("profile refused");
      return false;
    }
    profile = std::move(*parsed);
    return true;
  }
};

void StartAndClose(benchmark::State& state, const char* engine, bool time_close) {
  Setup setup;
  if (!setup.Ready(state, engine)) return;
  const ManagedDependencies deps = testing::PassingProbesTable();
  const netaddr::Address endpoint = *netaddr::Address::Parse("203.0.113.20");
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (time_close) state.PauseTiming();
    Result<std::vector<int>> port = reserveManagedPorts(1);
    if (!port) {
      state.SkipWithError("no port");
      break;
    }
    ManagedStart started =
        startManagedProfile(ctx, setup.profile, endpoint, (*port)[0], setup.dir.path() / "engines",
                            setup.dir.path() / "work", setup.dir.path() / "network.recovery.json",
                            deps);
    if (!started.error || engine::TunnelState(*started.session) != "tun_proxy_ready") {
      state.SkipWithError("start failed");
      break;
    }
    if (time_close) {
      state.ResumeTiming();
    } else {
      state.PauseTiming();
    }
    const bool closed = started.session->Close(ctx).has_value();
    if (time_close) {
      state.PauseTiming();
    } else {
      state.ResumeTiming();
    }
    if (!closed) {
      state.SkipWithError("close failed");
      break;
    }
    if (time_close) state.ResumeTiming();
  }
}

void BM_StartToReady_Mihomo(benchmark::State& state) { StartAndClose(state, "mihomo", false); }
void BM_Close_Mihomo(benchmark::State& state) { StartAndClose(state, "mihomo", true); }
void BM_StartToReady_SingBox(benchmark::State& state) { StartAndClose(state, "sing-box", false); }
void BM_Close_SingBox(benchmark::State& state) { StartAndClose(state, "sing-box", true); }

BENCHMARK(BM_StartToReady_Mihomo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Close_Mihomo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartToReady_SingBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Close_SingBox)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantora::managedtun
