// Test-only: one managed start as a process of its own that a test can kill. It joins a
// kill-on-close job first (so the engine it starts dies with it, as under the real host), enters
// the network name space it is given (the kernel's tables) or works on the machine root of its
// environment (the emulated ones), and runs the start pipeline with the native table, the checks
// that need a far side passing at once. With --guard <session id> it binds the managed egress
// filter over the crash guard the test installed in the data folder (--data), under that
// folder's owner lease, for that session of a network lifecycle of its own (the engine's endpoint
// by UDP, the profile's transport, or by the protocol number --protocol gives).
//
// It holds at the named point --pause names: a start stage as the start enters it, "ready" once
// the start has returned, or a step of the session's close ("close_routes", "close_engine",
// "close_adapter", "close_filter", "close_intent") as the close reaches it. There it prints
// "paused <point>" and waits to be killed. A start that fails prints "failed <error>"; a run that
// never reaches its point prints "missed <point>". Exit codes: 0 held or missed, 2 usage, 3 a
// step of its own set-up failed.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/managedtun/experiment.h"
#include "client/runtime/managedtun/pipeline.h"
#include "client/runtime/managedtun/probes_test_support.h"
#include "client/runtime/managedtun/startup_filter.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/egress/managed_filter.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/process/kill_on_close_job.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/managedtun/managed_start_host.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
namespace egress = networkhost::egress;
namespace ownership = networkhost::ownership;

// Prints one line and holds until killed.
[[noreturn]] void Hold(std::string_view point) {
  std::printf("%s %.*s\n", std::string(testing::kHostPaused).c_str(),
              static_cast<int>(point.size()), point.data());
  std::fflush(stdout);
  for (;;) ::pause();
}

// The error and the chain of its causes, joined members in brackets.
std::string Chain(const Error& error) {
  std::string out = error.Text();
  for (const Error& joined : error.Joined()) out += " [" + Chain(joined) + "]";
  if (const Error* cause = error.Cause()) out += " <- " + Chain(*cause);
  return out;
}

void Say(std::string_view word, std::string_view rest) {
  std::printf("%.*s %.*s\n", static_cast<int>(word.size()), word.data(),
              static_cast<int>(rest.size()), rest.data());
  std::fflush(stdout);
}

bool EnterNamespace(const std::string& name) {
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return false;
  const bool entered = ::setns(target, CLONE_NEWNET) == 0;
  ::close(target);
  return entered;
}

// A close step that holds at `point` before it runs.
template <typename Step>
Step HoldingBefore(Step step, std::string_view point, const std::string& pause) {
  if (!step || pause != point) return step;
  return [step, point](auto&&... args) {
    Hold(point);
    return step(std::forward<decltype(args)>(args)...);
  };
}

int Run(std::map<std::string, std::string> args) {
  for (const char* required : {"engines", "work", "data", "endpoint", "pause"}) {
    if (!args.contains(required)) return 2;
  }
  if (!platform::JoinNewKillOnCloseJob(false)) return 3;
  if (args.contains("netns") && !EnterNamespace(args["netns"])) return 3;
  const std::string pause = args["pause"];
  const fsys::path data = args["data"];
  const fsys::path engines = args["engines"];
  const std::string engine_id = args.contains("engine") ? args["engine"] : "mihomo";

  nlohmann::ordered_json doc = engine_id == "sing-box" ? profile::testing::SingBox()
                                                       : profile::testing::MihomoHysteria2();
  doc["server"] = {{"host", args["endpoint"]}, {"port", testing::kServerPort}};
  doc["healthUrl"] = "https://health.example.com/generate_204";
  doc["tun"] = {{"enabled", true}};
  Result<profile::Profile> profile = profile::Parse(doc.dump());
  Result<netaddr::Address> endpoint = netaddr::Address::Parse(args["endpoint"]);
  Result<std::vector<int>> port = reserveManagedPorts(1);
  if (!profile || !endpoint || !port) return 3;

  ManagedDependencies deps = testing::PassingProbesTable();
  // The engine the pipeline loads, for the egress filter's engine proof.
  auto engine = std::make_shared<std::shared_ptr<ManagedProcess>>();
  auto engine_mu = std::make_shared<std::mutex>();
  deps.processFor = [base = deps.processFor, engine, engine_mu](
                        const fsys::path& dir, const fsys::path& work,
                        std::string_view id) -> ProcessResult {
    ProcessResult loaded = base(dir, work, id);
    if (loaded) {
      std::lock_guard lock(*engine_mu);
      *engine = *loaded;
    }
    return loaded;
  };
  deps.stageEntered = [pause](std::string_view stage) {
    if (stage == pause) Hold(stage);
  };
  deps.bindResources = [pause](const networkhost::recovery::RecoveryJournal&,
                               const networkhost::recovery::AdapterIntent&,
                               TunnelResources resources) -> Result<TunnelResources> {
    resources.closeRoutes = HoldingBefore(resources.closeRoutes, "close_routes", pause);
    resources.stopEngine = HoldingBefore(resources.stopEngine, "close_engine", pause);
    resources.adapterGone = HoldingBefore(resources.adapterGone, "close_adapter", pause);
    resources.closeStartupFilter =
        HoldingBefore(resources.closeStartupFilter, "close_filter", pause);
    resources.clearIntent = HoldingBefore(resources.clearIntent, "close_intent", pause);
    return resources;
  };

  std::shared_ptr<ownership::NetworkOwnerLease> lease;
  if (args.contains("guard")) {
    Result<ownership::NetworkOwnerFunctions> api = ownership::nativeNetworkOwnerFunctions();
    if (!api) return 3;
    ownership::NetworkOwnerAcquisition got = ownership::acquireNetworkOwnerWith(
        Context::Background(), data / ownership::kNetworkOwnerLockName, *api);
    if (!got.ok()) return 3;
    lease = got.lease;
    auto guard = networkhost::crashguard::CrashGuardJournal::Open(
        data / networkhost::crashguard::kCrashGuardJournalName);
    if (!guard) return 3;
    egress::ManagedFilterOptions options;
    options.engine_path = engine::EngineExecutablePath(engines, engine_id);
    options.endpoint = *endpoint;
    options.port = testing::kServerPort;
    // The profile's own transport by default; a test whose engine double carries its tunnel
    // over TCP says so.
    options.protocol = static_cast<uint8_t>(args.contains("protocol") ? std::stoi(args["protocol"]) : 17);
    options.state = [engine, engine_mu] {
      std::lock_guard lock(*engine_mu);
      if (!*engine) return egress::EngineProcess{};
      const engine::ProcessState state = (*engine)->State();
      return egress::EngineProcess{state.Running, state.PID};
    };
    options.journal_path = data / networkhost::filter::kEgressJournalName;
    options.guard_journal = std::move(*guard);
    options.owner = lease;
    Result<std::shared_ptr<egress::ManagedWFPFilter>> filter =
        egress::newManagedWFPFilter(std::move(options));
    if (!filter) return 3;
    std::shared_ptr<ownership::NetworkLifecycle> lifecycle = ownership::NewNetworkLifecycle();
    auto connect = lifecycle->Begin(Context::Background(), "connect");
    if (!connect || !(*connect)->RegisterSession(args["guard"])) return 3;
    (*connect)->Release();
    if (!bindStartupFilter(deps, *filter, lifecycle, args["guard"])) return 3;
  }

  ManagedStart started = startManagedProfile(
      Context::Background(), *profile, *endpoint, (*port)[0], engines, args["work"],
      data / networkhost::recovery::kRecoveryJournalName, deps);
  if (!started.error) {
    Say("failed", started.error.error().Text());
    std::fprintf(stderr, "%s\n", Chain(started.error.error()).c_str());
    return 0;
  }
  if (pause == testing::kHostReady) Hold(pause);
  if (Status closed = started.session->Close(Context::Background()); !closed) {
    Say("failed", closed.error().Text());
    return 0;
  }
  Say("missed", pause);
  return 0;
}

}  // namespace
}  // namespace vantora::managedtun

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (!flag.starts_with("--")) return 2;
    args[std::string(flag.substr(2))] = argv[i + 1];
  }
  if (argc % 2 != 1) return 2;
  return vantora::managedtun::Run(std::move(args));
}
