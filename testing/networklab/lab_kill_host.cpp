// The TUN route lab as a process of its own that a test can kill (vantora-lab-kill-host): it runs
// the lab over the engines and route journal it is given, on the machine root and network
// namespace it inherits, and holds at one named stage, printing "paused <stage>" and waiting
// until its standard input ends. A run that never reaches its stage prints "missed <stage>".
// Like the lab verbs, it first joins the kill-on-close job, so the engine dies with it.
//
//   vantora-lab-kill-host --engines <folder> --journal <path> --pause <stage>
//
// Stages, in the order a run reaches them:
//   engine_start  the adapter intent is journaled, the engine not started
//   adapter_up    the adapter is up with its identity checkpointed, no route yet
//   route_held    the lab route is applied and its checkpoint verified
//   route_closed  the route session is closed, the adapter still up
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/process/lifetime.h"

namespace {

namespace lab = vantora::managedtun::lab;

std::string g_pause;

// Holds here when `stage` is the one asked for: says so and waits for the end of the input.
void Pause(const std::string& stage) {
  if (stage != g_pause) return;
  std::printf("paused %s\n", stage.c_str());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path engines;
  std::filesystem::path journal;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--engines") engines = argv[i + 1];
    if (flag == "--journal") journal = argv[i + 1];
    if (flag == "--pause") g_pause = argv[i + 1];
  }
  if (engines.empty() || journal.empty() || g_pause.empty()) return 2;
  if (!vantora::platform::OwnChildren()) return 1;
  const lab::LabConfigMaker config = [](const std::string& adapter) {
    Pause("engine_start");
    return lab::labConfig(adapter);
  };
  const lab::LabAdapterRun adapter_run = [&](const vantora::Context& ctx,
                                             const std::filesystem::path& folder,
                                             const lab::LabExercise& exercise) {
    return lab::runJournaledAdapterLabConfig(
        ctx, folder,
        [&](const vantora::Context& c, const std::string& adapter,
            vantora::platform::ProcessId engine) {
          Pause("adapter_up");
          vantora::Status done = exercise(c, adapter, engine);
          Pause("route_closed");
          return done;
        },
        journal, config);
  };
  const lab::LabHold hold = [](const vantora::Context&, vantora::platform::ProcessId) {
    Pause("route_held");
    return vantora::OkStatus();
  };
  const lab::TunRouteLabReport report = lab::runTunRouteLab(
      vantora::Context::Background(), engines, journal, adapter_run,
      vantora::networkhost::inventory::SnapshotInterfaces,
      std::make_shared<vantora::networkhost::routes::SystemRouteMutator>(), {hold});
  std::printf("missed %s %s\n", g_pause.c_str(), report.Error.c_str());
  return 1;
}
