// Time to answer a status query (derive the record and write its document) while a connect is
// held inside the engine start, and for a connected session after many failed health rounds.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "client/runtime/vuru/session/status.h"
#include "testing/vuru/session_test_support.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {
namespace {

void BM_StatusDuringConnect(benchmark::State& state) {
  test::FactoryDouble factory;
  auto gate = std::make_shared<test::Gate>();
  factory.engine->start_gate = gate;
  VuruVPNOptions options;
  options.protection = std::make_shared<test::ProtectionDouble>();
  VuruVPN vpn(options, factory.Factory());
  std::jthread connect(
      [&] { IgnoreError(vpn.Connect(Context::Background(), R"({"config":{}})")); });
  gate->entered.Wait();
  for (auto _ : state) {
    benchmark::DoNotOptimize(StatusJson(vpn.Status()).Dump());
  }
  gate->open.Fire();
}
BENCHMARK(BM_StatusDuringConnect);

void BM_StatusConnectedAfterManyRounds(benchmark::State& state) {
  test::FactoryDouble factory;
  // Many failed rounds before the good one: the trace holds its most health checks.
  factory.engine->healthy_from_round = 40;
  ManualClock clock;
  VuruVPNOptions options;
  VuruVPN vpn(options, factory.Factory(), nullptr, clock);
  if (!test::ConnectRunner(vpn, clock, R"({"config":{}})").Wait()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(StatusJson(vpn.Status()).Dump());
  }
}
BENCHMARK(BM_StatusConnectedAfterManyRounds);

}  // namespace
}  // namespace vantora::vuru
