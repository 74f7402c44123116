#include "client/runtime/protected/service_loop.h"

#include <chrono>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/service/data_dir.h"
#include "client/runtime/service/run_records.h"

namespace vantora::protecteddeploy {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartBudget = 90s;
constexpr auto kCheckBudget = 5s;
constexpr auto kFinishBudget = 85s;
constexpr auto kTick = 1s;

platform::ServiceStatus StatusOf(uint32_t state, uint32_t accepts, uint32_t wait_hint_ms,
                                 uint32_t exit_code) {
  platform::ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  s.wait_hint_ms = wait_hint_ms;
  s.win32_exit_code = exit_code;
  return s;
}

// The reporter hands a status to the manager's channel at once; it cannot be left undelivered,
// so no status report can fail the loop.
void PublishRunning(platform::ServiceStatusReporter& status) {
  status.Report(StatusOf(platform::kServiceRunning,
                         platform::kServiceAcceptStop | platform::kServiceAcceptShutdown, 0, 0));
}

// The stopping marker in the service data folder. The folder comes from the ProgramData known
// folder, never from the variable alone: an unset variable must not turn into a relative path.
void RecordStopping(std::string_view reason) {
  Result<std::filesystem::path> folder = platform::ServiceDataFolder();
  if (!folder || !folder->is_absolute()) return;
  Result<service::DataDir> data = service::DataDir::Open(*folder);
  if (!data) return;
  service::recordServiceStopping(*data, reason);
}

}  // namespace

std::pair<bool, uint32_t> RunWindowsV1ParentSCM(const Context& ctx,
                                                std::shared_ptr<WindowsV1ParentControl> parent,
                                                platform::ServiceRequestQueue& requests,
                                                platform::ServiceStatusReporter* status) {
  if (!parent || !status) return {false, 1};
  status->Report(StatusOf(platform::kServiceStartPending, 0, 90000, 0));

  auto cleanup = [&](bool stop_requested) -> std::pair<bool, uint32_t> {
    status->Report(StatusOf(platform::kServiceStopPending, 0, 85000, 0));
    ScopedContext finish = WithTimeout(Context::Background(ctx.clock()), kFinishBudget);
    Status finished = parent->Finish(finish.ctx, stop_requested);
    if (!parent->Retired()) RetainForProcess(parent);
    const uint32_t code = stop_requested && finished ? 0 : 1;
    status->Report(StatusOf(platform::kServiceStopped, 0, 0, code));
    return {false, code};
  };
  auto verify = [&] {
    ScopedContext check = WithTimeout(ctx, kCheckBudget);
    return bool(parent->VerifyReady(check.ctx));
  };

  {
    ScopedContext start = WithTimeout(ctx, kStartBudget);
    if (!parent->Start(start.ctx) || !parent->VerifyReady(start.ctx)) return cleanup(false);
  }
  PublishRunning(*status);
  for (;;) {
    ScopedContext tick = WithTimeout(ctx, kTick);
    Result<std::optional<platform::ServiceChangeRequest>> next = requests.Next(tick.ctx);
    if (ctx.Done()) return cleanup(false);
    if (!next) {
      // The tick: the child is re-proven once a second.
      if (!verify()) return cleanup(false);
      continue;
    }
    if (!next->has_value()) return cleanup(false);  // the manager went away
    switch ((*next)->control) {
      case platform::kServiceControlStop:
      case platform::kServiceControlShutdown:
        RecordStopping((*next)->control == platform::kServiceControlStop ? "stop" : "os_shutdown");
        return cleanup(true);
      case platform::kServiceControlInterrogate:
        if (!verify()) return cleanup(false);
        PublishRunning(*status);
        break;
      default:
        break;
    }
  }
}

}  // namespace vantora::protecteddeploy
