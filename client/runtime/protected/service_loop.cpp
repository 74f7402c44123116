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
constexpr auto kPublishBudget = 5s;
constexpr auto kTick = 1s;

constexpr uint32_t kStartWaitHintMs = 90000;
constexpr uint32_t kStopWaitHintMs = 85000;

platform::ServiceStatus StatusOf(uint32_t state, uint32_t accepts, uint32_t wait_hint_ms,
                                 uint32_t exit_code) {
  platform::ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  s.wait_hint_ms = wait_hint_ms;
  s.win32_exit_code = exit_code;
  return s;
}

// Hands a status to the manager, giving up after five seconds: whether it was delivered.
bool Publish(const Context& ctx, platform::ServiceStatusReporter& status,
             const platform::ServiceStatus& s) {
  ScopedContext publish = WithTimeout(Context::Background(ctx.clock()), kPublishBudget);
  return bool(status.Report(publish.ctx, s));
}

bool PublishRunning(const Context& ctx, platform::ServiceStatusReporter& status) {
  return Publish(ctx, status,
                 StatusOf(platform::kServiceRunning,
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
  // Nothing has started while start pending cannot be told.
  if (!Publish(ctx, *status, StatusOf(platform::kServiceStartPending, 0, kStartWaitHintMs, 0))) {
    return {false, 1};
  }

  auto cleanup = [&](bool stop_requested) -> std::pair<bool, uint32_t> {
    const bool pending =
        Publish(ctx, *status, StatusOf(platform::kServiceStopPending, 0, kStopWaitHintMs, 0));
    ScopedContext finish = WithTimeout(Context::Background(ctx.clock()), kFinishBudget);
    Status finished = parent->Finish(finish.ctx, stop_requested);
    if (!parent->Retired()) RetainForProcess(parent);
    const uint32_t code = pending && stop_requested && finished ? 0 : 1;
    const bool stopped = Publish(ctx, *status, StatusOf(platform::kServiceStopped, 0, 0, code));
    return {false, stopped ? code : 1};
  };
  auto verify = [&] {
    ScopedContext check = WithTimeout(ctx, kCheckBudget);
    return bool(parent->VerifyReady(check.ctx));
  };

  {
    ScopedContext start = WithTimeout(ctx, kStartBudget);
    if (!parent->Start(start.ctx) || !parent->VerifyReady(start.ctx)) return cleanup(false);
  }
  if (!PublishRunning(ctx, *status)) return cleanup(false);
  // The readiness check runs on a ticker of its own: a request does not move the next tick, so
  // requests that keep coming cannot hold the check off.
  Clock& clock = ctx.clock();
  SteadyTime next_tick = clock.Steady() + kTick;
  for (;;) {
    // A due tick comes before any request that is waiting.
    Result<std::optional<platform::ServiceChangeRequest>> next = DeadlineExceededError();
    if (clock.Steady() < next_tick) {
      ScopedContext until_tick = WithDeadline(ctx, next_tick);
      next = requests.Next(until_tick.ctx);
    }
    if (ctx.Done()) return cleanup(false);
    if (!next) {
      // The tick: the child is re-proven once a second. A check that took longer than a tick
      // does not make up the ticks it missed.
      if (!verify()) return cleanup(false);
      next_tick += kTick;
      if (const SteadyTime now = clock.Steady(); next_tick <= now) next_tick = now + kTick;
      continue;
    }
    if (!next->has_value()) return cleanup(false);  // the manager went away
    switch ((*next)->control) {
      case platform::kServiceControlStop:
      case platform::kServiceControlShutdown:
        RecordStopping((*next)->control == platform::kServiceControlStop ? "stop" : "os_shutdown");
        return cleanup(true);
      case platform::kServiceControlInterrogate:
        if (!verify() || !PublishRunning(ctx, *status)) return cleanup(false);
        break;
      default:
        break;
    }
  }
}

}  // namespace vantora::protecteddeploy
