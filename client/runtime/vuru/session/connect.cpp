// Connect: one session from admission to its first healthy round.
#include <charconv>
#include <utility>

#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/vuru/session/failure_codes.h"
#include "client/runtime/vuru/session/session_util.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {
namespace {

using detail::Coded;
using detail::Wipe;

// The connect request's `uiPid`, read leniently: anything but a whole number counts as 0.
int64_t UIProcessId(std::string_view request) {
  auto members = json::TopLevelMembers(request);
  if (!members) return 0;
  for (const json::Member& m : *members) {
    if (m.key != "uiPid") continue;
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(m.raw.data(), m.raw.data() + m.raw.size(), pid);
    if (ec != std::errc() || end != m.raw.data() + m.raw.size()) return 0;
    return pid;
  }
  return 0;
}

// The engine configuration of a prepared request {"config": {...}}, or nothing when the request
// has another form.
std::optional<std::string_view> PreparedConfig(std::string_view prepared) {
  auto members = json::TopLevelMembers(prepared, {.max_bytes = VuruVPN::kMaxPreparedRequest});
  if (!members || members->size() != 1) return std::nullopt;
  const json::Member& config = members->front();
  if (config.key != "config" || !config.raw.starts_with('{')) return std::nullopt;
  return config.raw;
}

// Maps a failure of the preparation hook to the subscription code the user sees.
Error PreparationFailure(const Error& err) {
  static constexpr std::pair<std::string_view, std::string_view> kMapped[] = {
      {"subscription_expired", "vuru_subscription_expired"},
      {"subscription_revoked", "vuru_subscription_revoked"},
      {"subscription_device_limit_reached", "vuru_subscription_limit"},
      {"subscription_unavailable", "vuru_subscription_unavailable"},
  };
  for (const auto& [subscription_code, code] : kMapped) {
    if (err.Is(subscription_code) || err.Text() == code) return Coded(code, err);
  }
  // An imported configuration this client does not run: the preparation names it itself, so the
  // user is not sent to check a connection that works.
  constexpr std::string_view kUnsupported = "vuru_subscription_unsupported";
  if (err.Is(kUnsupported)) return Coded(kUnsupported, err);
  return Coded("vuru_subscription_or_config_rejected", err);
}

}  // namespace

// The state of one Connect call; whatever it holds of the request is wiped when it ends, and
// the admission is given back.
struct VuruVPN::ConnectRun {
  std::string stage = "request";
  std::string session_id;
  std::optional<Context> life;
  std::shared_ptr<CancelScope> life_cancel;
  std::optional<Context> start;
  std::shared_ptr<CancelScope> start_cancel;
  uint64_t generation = 0;
  std::string request_copy;
  std::string prepared;
  std::string_view config;  // inside `prepared`
  std::function<void()> admission_release;
  // An update's resume: a strict guard left in force may be taken over (ResumeConnect).
  bool resume = false;
  // The guard left in force is taken over instead of armed.
  bool adopt_guard = false;

  ~ConnectRun() {
    Wipe(request_copy);
    Wipe(prepared);
    if (admission_release) admission_release();
  }
};

vantora::Status VuruVPN::Connect(const Context& ctx, std::string_view request) {
  return ConnectWith(ctx, request, /*resume=*/false);
}

vantora::Status VuruVPN::ResumeConnect(const Context& ctx, std::string_view request) {
  return ConnectWith(ctx, request, /*resume=*/true);
}

vantora::Status VuruVPN::ConnectWith(const Context& ctx, std::string_view request, bool resume) {
  const TracedStep total = BeginStep("total");
  ConnectRun run;
  run.resume = resume;
  vantora::Status result = lease_.Acquire(ctx);
  if (!result) {
    result = Coded("vuru_operation_busy", result.error());
  } else {
    result = ConnectLeased(ctx, request, run);
    // The admission ends with the connect, before the next operation may take the lease.
    if (run.admission_release) std::exchange(run.admission_release, {})();
    lease_.Release();
  }
  EndTiming(total);
  if (result) return result;
  return newConnectFailureAt(result.error(), run.stage)->ToError();
}

vantora::Status VuruVPN::ConnectLeased(const Context& ctx, std::string_view request,
                                       ConnectRun& run) {
  {
    std::unique_lock lock(mu_);
    const bool pending = options_.protection && options_.protection->Pending();
    // Only a resume in strict mode takes a pending guard over, and only one in force whose
    // session's cleanup was proven; any other pending protection is the user's to release.
    run.adopt_guard = pending && run.resume && strict_mode_ && status_.cleanup_verified &&
                      options_.protection->Active();
    if (closed_ || suspended_ || engine_ || (pending && !run.adopt_guard)) {
      return Error("vuru_not_idle");
    }
    if (life_) {
      // A live session without an engine: a degraded one is only woken; any other keeps its
      // monitor, and a second session beside it is refused (one session at a time).
      if (status_.state != kStateDegraded) return Error("vuru_not_idle");
      lock.unlock();
      return TriggerRetry();
    }
  }

  Result<std::string> id = ids::NewId64();
  if (!id) return Coded("vuru_identity_failed", id.error());
  run.session_id = std::move(*id);

  ScopedContext life = WithCancel(Context::Background(clock_));
  run.life = life.ctx;
  run.life_cancel = std::make_shared<CancelScope>(std::move(life.cancel));
  ScopedContext start = WithTimeout(*run.life, kStartBudget);
  run.start = start.ctx;
  run.start_cancel = std::make_shared<CancelScope>(std::move(start.cancel));
  // The end of the caller's request also ends the start.
  const uint64_t request_hook = ctx.OnDone([cancel = run.start_cancel] { cancel->Cancel(); });
  struct HookRemoval {
    const Context& ctx;
    uint64_t id;
    ~HookRemoval() { ctx.RemoveOnDone(id); }
  } remove_hook{ctx, request_hook};

  {
    std::lock_guard lock(mu_);
    if (closed_) {
      run.life_cancel->Cancel();
      return Error("host_stopping");
    }
    life_ = run.life;
    cancel_ = run.life_cancel;
    session_strict_mode_ = strict_mode_;
    if (options_.protection) options_.protection->SetStrictMode(session_strict_mode_);
    power_pending_ = false;
    run.generation = power_generation_;
    status_ = VuruVPNStatus{};
    status_.state = options_.protection ? kStatePreparing : kStateConnecting;
    status_.session_id = run.session_id;
    trace_.Begin();
    last_probe_checks_.clear();
  }

  if (options_.hooks.Prepare && options_.hooks.PrepareReconnect) run.request_copy = request;
  const int64_t ui_pid = UIProcessId(request);
  if (ui_pid > 0 && options_.hooks.WatchUIProcess) {
    options_.hooks.WatchUIProcess(run.session_id, ui_pid);
  }

  // Until the engine is recorded, a failure is finished by FinishConnectWithoutEngine.
  std::optional<Error> early_failure;
  std::shared_ptr<VuruVPNEngine> engine;
  [&] {
    run.stage = "admission";
    if (options_.hooks.Admit) {
      const TracedStep step = BeginStep("admission");
      auto admitted = options_.hooks.Admit(*run.start);
      EndStep(step, admitted ? std::nullopt : std::optional<Error>(admitted.error()));
      if (!admitted) {
        early_failure = Coded("vuru_admission_blocked", admitted.error());
        return;
      }
      run.admission_release = std::move(*admitted);
    }

    run.stage = "subscription";
    if (options_.hooks.Prepare) {
      const TracedStep step = BeginStep("profile");
      auto prepared = options_.hooks.Prepare(*run.start, request);
      EndStep(step, prepared ? std::nullopt : std::optional<Error>(prepared.error()));
      if (!prepared) {
        early_failure = PreparationFailure(prepared.error());
        return;
      }
      run.prepared = std::move(*prepared);
    } else {
      run.prepared = request;
    }
    if (run.start->Done()) {
      early_failure = Error("vuru_connect_cancelled");
      return;
    }
    if (!PowerUnchanged(run.generation)) {
      early_failure = Error("vuru_power_changed_during_start");
      return;
    }
    std::optional<std::string_view> config = PreparedConfig(run.prepared);
    if (!config || !factory_) {
      early_failure = Error("vuru_invalid_config");
      return;
    }
    run.config = *config;
    {
      std::lock_guard lock(mu_);
      if (session_strict_mode_ && !options_.protection) {
        early_failure = Error("vuru_protection_unavailable");
        return;
      }
    }

    run.stage = "config";
    const TracedStep step = BeginStep("factory");
    Result<std::shared_ptr<VuruVPNEngine>> made = factory_(*config);
    if (made && *made == nullptr) made = Error("vuru_engine_nil");
    EndStep(step, made ? std::nullopt : std::optional<Error>(made.error()));
    if (!made) {
      // The factory's own error stays in the trace; the user sees only the rejection.
      early_failure = Error("vuru_config_rejected");
      return;
    }

    std::lock_guard lock(mu_);
    if (closed_ || suspended_ || power_generation_ != run.generation || run.start->Done()) {
      run.life_cancel->Cancel();
      early_failure = Error("host_stopping");
      return;
    }
    engine_ = *made;
    life_ = run.life;
    cancel_ = run.life_cancel;
    status_ = VuruVPNStatus{};
    status_.state = kStateConnecting;
    status_.session_id = run.session_id;
    if (options_.protection) {
      run.stage = "protection";
      status_.state = kStatePreparing;
    }
    engine = engine_;
  }();

  if (!engine) {
    FinishConnectWithoutEngine(run, early_failure);
    return *early_failure;
  }
  vantora::Status started = ConnectWithEngine(ctx, run, engine);
  if (!started) return FailStartedConnect(run, started.error());
  return OkStatus();
}

vantora::Status VuruVPN::ConnectWithEngine(const Context& ctx, ConnectRun& run,
                                           const std::shared_ptr<VuruVPNEngine>& engine) {
  const Context& start = *run.start;
  if (const auto& protection = options_.protection) {
    const TracedStep step = BeginStep("guard_arm");
    vantora::Status armed =
        run.adopt_guard ? protection->AdoptGuard(start) : protection->Arm(start);
    if (armed) {
      std::lock_guard lock(mu_);
      if (session_strict_mode_ && !(ProtectionRequiredLocked() && protection->Active())) {
        armed = Error("vuru_protection_unavailable");
      }
    }
    EndStep(step, armed ? std::nullopt : std::optional<Error>(armed.error()));
    if (!armed) return armed;
    if (!PowerUnchanged(run.generation)) return Error("vuru_power_changed_during_start");
  }

  run.stage = "engine_start";
  {
    std::lock_guard lock(mu_);
    status_.state = kStateConnecting;
  }
  const TracedStep start_step = BeginStep("engine_start");
  vantora::Status engine_started = engine->Start(start);
  EndStep(start_step, engine_started ? std::nullopt : std::optional<Error>(engine_started.error()));
  if (!engine_started) return engine_started;
  if (!PowerUnchanged(run.generation)) return Error("vuru_power_changed_during_start");

  run.stage = "health";
  for (;;) {
    if (auto err = start.Err()) return *err;
    if (!engine->Running()) return Error("vuru_engine_exited");
    ScopedContext probe = WithTimeout(start, kProbeTimeout);
    const TracedStep health_step = BeginStep("health");
    vantora::Status healthy = CheckEngineHealth(probe.ctx, engine);
    EndTiming(health_step);
    if (healthy && options_.protection) {
      const TracedStep verify_step = BeginStep("guard_verify");
      healthy = options_.protection->Verify(probe.ctx);
      EndStep(verify_step, healthy ? std::nullopt : std::optional<Error>(healthy.error()));
    }
    if (healthy && !probe.ctx.Done() && !start.Done() && engine->Running()) {
      if (!MarkHealthy(run.generation)) return Error("vuru_power_changed_during_start");
      break;
    }
    const TracedStep wait_step = BeginStep("health_retry_wait");
    vantora::Status waited = SleepFor(start, kHealthRetryWait);
    EndTiming(wait_step);
    if (!waited) return waited;
  }

  if (auto err = ctx.Err()) return *err;
  if (auto err = run.life->Err()) return *err;
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (!run.request_copy.empty()) {
      Wipe(reconnect_params_);
      reconnect_params_ = std::exchange(run.request_copy, {});
    }
    // The previous session's monitor has ended or is ending: its session context is gone.
    previous = std::move(monitor_);
    monitor_ =
        std::jthread([this, life = *run.life, engine, config = std::string(run.config)]() mutable {
          Monitor(life, engine, std::move(config));
        });
  }
  if (previous.joinable()) previous.join();
  return OkStatus();
}

std::string VuruVPN::FailedConnectReason(const std::optional<Error>& err,
                                         std::string_view stage) const {
  if (!err) return "vuru_connect_failed";
  std::string reason = connectFailureCodeAt(err, stage);
  if (!reason.starts_with("vuru_") && reason != "connect_binary_hash_mismatch") {
    reason = "vuru_connect_failed";
  }
  return reason;
}

vantora::Status VuruVPN::FailStartedConnect(ConnectRun& run, const Error& err) {
  const bool life_ended = run.life->Done();
  run.life_cancel->Cancel();
  if (life_ended) {
    // A stop or shutdown ended the session while it started: nothing failed for the user.
    IgnoreError(CleanupFailedConnect(kStateIdle, ""));  // its outcome is in the status
    return ConnectFailure{"vuru_connect_failed",
                          std::string(connectFailureMessage("vuru_connect_failed")), err}
        .ToError();
  }
  std::string reason = FailedConnectReason(err, run.stage);
  if (reason == "vuru_connect_failed" && options_.hooks.ClockSkew) {
    ScopedContext budget = WithTimeout(Context::Background(clock_), kClockSkewBudget);
    if (auto skew = options_.hooks.ClockSkew(budget.ctx); skew && !skew->empty()) {
      reason = *skew;
    }
  }
  IgnoreError(CleanupFailedConnect(kStateFailed, reason));  // its outcome is in the status
  std::string message(connectFailureMessage(reason));
  return ConnectFailure{std::move(reason), std::move(message), err}.ToError();
}

void VuruVPN::FinishConnectWithoutEngine(ConnectRun& run, const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  if (engine_ || !life_ || life_->state() != run.life->state()) return;
  std::string reason;
  if (!run.life->Done()) {
    reason = FailedConnectReason(err, run.stage);
    std::string direct = err ? connectFailureCodeAt(err, run.stage) : "";
    if (direct.starts_with("clock_skew:")) reason = direct;
  }
  status_.state = reason.empty() ? kStateIdle : kStateFailed;
  status_.error = reason;
  status_.cleanup_verified = true;
  status_.error_code.clear();
  status_.error_message.clear();
  if (!reason.empty()) {
    std::optional<ConnectFailure> failure;
    if (err && !reason.starts_with("clock_skew:")) failure = newConnectFailureAt(err, run.stage);
    status_.error_code = failure ? failure->Code : reason;
    status_.error_message = failure ? failure->Message : std::string(connectFailureMessage(reason));
  }
  DropLifeLocked();
  run.life_cancel->Cancel();
}

vantora::Status VuruVPN::CleanupFailedConnect(std::string_view state, std::string_view reason) {
  bool strict = false;
  {
    std::lock_guard lock(mu_);
    strict = StrictModeForLifecycleLocked();
  }
  if (vantora::Status cleaned = Cleanup(state, reason); !cleaned) return cleaned;
  if (strict || !options_.protection) return OkStatus();
  VuruVPNStatus kept;
  {
    std::lock_guard lock(mu_);
    kept = status_;
  }
  ScopedContext budget = WithTimeout(Context::Background(clock_), kProtectionReleaseBudget);
  if (vantora::Status released = ReleaseProtectionUnleased(budget.ctx); !released) {
    return released;
  }
  std::lock_guard lock(mu_);
  status_ = std::move(kept);
  return OkStatus();
}

}  // namespace vantora::vuru
