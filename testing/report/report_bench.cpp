// The support report over 4 MiB of logs (eight 512 KiB files of varied log lines): wall time to
// the finished zip, and the peak resident memory of the process that made it. Each report runs
// in a forked child, so one run's memory never counts towards another's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "client/runtime/vuru/report/bundle.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;

void WriteLogs(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  uint32_t x = 2463534242u;
  for (int f = 0; f < 8; ++f) {
    std::ofstream out(dir / ("service-" + std::to_string(f) + ".log"));
    size_t written = 0;
    for (int line = 0; written < 512 * 1024; ++line) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      std::string text = "2026-12-15 13:00:" + std::to_string(line % 60) + " vuru_connect_timing stage=" +
                         std::to_string(x % 97) + " us=" + std::to_string(x) + " peer 10.0." +
                         std::to_string(x % 255) + ".1 dial 93.184." + std::to_string(x % 250) +
                         ".34:443 ok\n";
      out << text;
      written += text.size();
    }
  }
}

CollectorEnvironment Quiet() {
  CollectorEnvironment env;
  env.run_tool = [](const Context&, std::string_view, const std::vector<std::string>&,
                    Duration) -> Result<std::string> { return std::string("ok\n"); };
  env.self_test = [](const Context&, const stdfs::path&, bool& ok, std::string& stage,
                     std::string&) {
    ok = true;
    stage = "closed";
  };
  return env;
}

void BM_SupportReport4MiBLogs(benchmark::State& state) {
  platform::testing::ScopedTempDir temp;
  const stdfs::path logs = temp.path() / "logs";
  WriteLogs(logs);
  stdfs::create_directories(temp.path() / "data" / "engine-work");
  double peak_kib = 0;
  for (auto _ : state) {
    const stdfs::path downloads = temp.path() / ("dl-" + std::to_string(state.iterations()));
    const pid_t child = ::fork();
    if (child == 0) {
      ReportRequest r;
      r.exe_dir = temp.path();
      r.work_root = temp.path() / "data" / "engine-work";
      r.status = IdleRecord();
      r.caller.downloads_override = downloads;
      r.env = Quiet();
      r.log_folders = {logs};
      Result<ReportResult> report = collectSupportReport(Context::Background(), r);
      ::_exit(report ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("report failed");
    peak_kib = std::max(peak_kib, static_cast<double>(usage.ru_maxrss));
  }
  state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
}
// The same fork and wait without a report: the memory a child starts with.
void BM_ForkBaseline(benchmark::State& state) {
  double peak_kib = 0;
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    peak_kib = std::max(peak_kib, static_cast<double>(usage.ru_maxrss));
  }
  state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
}
BENCHMARK(BM_ForkBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK(BM_SupportReport4MiBLogs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vantora::vuru
