// Starting a real v2ray core (as Xray) and proving egress through it: Manager::Connect from an
// idle manager to "proxy_ready", the engine self-test of the same core, and the self-test of
// every core the `--self-test` verb checks.
#include <benchmark/benchmark.h>

#include "client/runtime/engine/manager/manager.h"
#include "client/runtime/engine/selftest/selftest.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/engines/engines_fixture.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::engine {
namespace {

struct Setup {
  platform::testing::ScopedMachineRoot machine;
  fs::TestTempDir engines;
  fs::TestTempDir home;
  std::unique_ptr<testing::HttpServer> server;
  std::shared_ptr<testing::TestProfileCodec> codec = std::make_shared<testing::TestProfileCodec>();

  bool Ready(benchmark::State& state) {
    if (!testing::V2rayAvailable()) {
      state.SkipWithError("v2ray is not installed");
      return false;
    }
    if (!testing::InstallTestEngines(engines.path())) {
      state.SkipWithError("could not install the engines");
      return false;
    }
    auto started = testing::HttpServer::Start();
    if (!started) {
      state.SkipWithError("no test server");
      return false;
    }
    server = std::move(*started);
    server->Handle("GET", "/health", testing::Reply::Text(204, ""));
    return true;
  }
};

void BM_ConnectRealV2ray(benchmark::State& state) {
  Setup setup;
  if (!setup.Ready(state)) return;
  Manager manager(ManagerOptions{setup.engines.path(), setup.home.path() / "work", setup.codec});
  auto profile =
      setup.codec->Parse(R"({"engine":"xray","auth":{"password":"secret"},"healthUrl":")" +
                         setup.server->Url("/health") + "\"}");
  Context ctx = Context::Background();
  for (auto _ : state) {
    Status connected = manager.Connect(ctx, *profile);
    state.PauseTiming();
    if (!connected || manager.State() != "proxy_ready") {
      state.SkipWithError("connect failed");
      break;
    }
    (void)manager.Stop(ctx);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectRealV2ray)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_SelfTestRealV2ray(benchmark::State& state) {
  Setup setup;
  if (!setup.Ready(state)) return;
  for (auto _ : state) {
    SelfTestResult r = RunSelfTest(Context::Background(), "xray", setup.engines.path());
    if (!r.Success) {
      state.SkipWithError("self-test failed");
      break;
    }
  }
}
BENCHMARK(BM_SelfTestRealV2ray)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The three runs of the `--self-test` verb (Xray, mihomo, sing-box) one after the other, as the
// verb does them; its test checks the document, this measures the time.
void BM_SelfTestVerbCores(benchmark::State& state) {
  Setup setup;
  if (!setup.Ready(state)) return;
  for (auto _ : state) {
    for (std::string_view id : {kXray, kMihomo, kSingBox}) {
      if (!RunSelfTest(Context::Background(), id, setup.engines.path()).Success) {
        state.SkipWithError("self-test failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_SelfTestVerbCores)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vantora::engine
