// Connect: one session from admission to its first healthy round.
#include "client/runtime/vuru/session/connect.h"

#include <charconv>
#include <utility>

#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/vuru/session/failure_codes.h"
#include "client/runtime/vuru/session/session_util.h"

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
  auto members =
      json::TopLevelMembers(prepared, {.max_bytes = SessionConnector::kMaxPreparedRequest});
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
struct SessionConnector::ConnectRun {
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

SessionConnector::SessionConnector(SessionCore& core, SessionMonitor& monitor)
    : core_(core), mu_(core.mu), state_(core.state), monitor_(monitor) {}

vantora::Status SessionConnector::Connect(const Context& ctx, std::string_view request,
                                          bool resume) {
  const SessionCore::TracedStep total = core_.BeginStep("total");
  ConnectRun run;
  run.resume = resume;
  vantora::Status result = core_.lease.Acquire(ctx);
  if (!result) {
    result = Coded("vuru_operation_busy", result.error());
  } else {
    result = ConnectLeased(ctx, request, run);
    // The admission ends with the connect, before the next operation may take the lease.
    if (run.admission_release) std::exchange(run.admission_release, {})();
    core_.lease.Release();
  }
  core_.EndTiming(total);
  if (result) return result;
  return newConnectFailureAt(result.error(), run.stage)->ToError();
}

vantora::Status SessionConnector::ConnectLeased(const Context& ctx, std::string_view request,
                                                ConnectRun& run) {
  {
    std::unique_lock lock(mu_);
    const bool pending = core_.options.protection && core_.options.protection->Pending();
    // Only a resume in strict mode takes a pending guard over, and only one in force whose
    // session's cleanup was proven; any other pending protection is the user's to release.
    run.adopt_guard = pending && run.resume && state_.strict_mode &&
                      state_.status.cleanup_verified && core_.options.protection->Active();
    if (state_.closed || state_.suspended || state_.engine || (pending && !run.adopt_guard)) {
      return Error("vuru_not_idle");
    }
    if (state_.life) {
      // A live session without an engine: a degraded one is only woken; any other keeps its
      // monitor, and a second session beside it is refused (one session at a time).
      if (state_.status.state != kStateDegraded) return Error("vuru_not_idle");
      lock.unlock();
      return monitor_.TriggerRetry();
    }
  }

  Result<std::string> id = ids::NewId64();
  if (!id) return Coded("vuru_identity_failed", id.error());
  run.session_id = std::move(*id);

  ScopedContext life = WithCancel(Context::Background(core_.clock));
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
    if (state_.closed) {
      run.life_cancel->Cancel();
      return Error("host_stopping");
    }
    state_.life = run.life;
    state_.cancel = run.life_cancel;
    state_.session_strict_mode = state_.strict_mode;
    if (core_.options.protection)
      core_.options.protection->SetStrictMode(state_.session_strict_mode);
    state_.power_pending = false;
    run.generation = state_.power_generation;
    state_.status = VuruVPNStatus{};
    state_.status.state = core_.options.protection ? kStatePreparing : kStateConnecting;
    state_.status.session_id = run.session_id;
    core_.trace.Begin();
    state_.last_probe_checks.clear();
  }

  if (core_.options.hooks.Prepare && core_.options.hooks.PrepareReconnect)
    run.request_copy = request;
  const int64_t ui_pid = UIProcessId(request);
  if (ui_pid > 0 && core_.options.hooks.WatchUIProcess) {
    core_.options.hooks.WatchUIProcess(run.session_id, ui_pid);
  }

  // Until the engine is recorded, a failure is finished by FinishConnectWithoutEngine.
  std::optional<Error> early_failure;
  std::shared_ptr<VuruVPNEngine> engine;
  [&] {
    run.stage = "admission";
    if (core_.options.hooks.Admit) {
      const SessionCore::TracedStep step = core_.BeginStep("admission");
      auto admitted = core_.options.hooks.Admit(*run.start);
      core_.EndStep(step, admitted ? std::nullopt : std::optional<Error>(admitted.error()));
      if (!admitted) {
        early_failure = Coded("vuru_admission_blocked", admitted.error());
        return;
      }
      run.admission_release = std::move(*admitted);
    }

    run.stage = "subscription";
    if (core_.options.hooks.Prepare) {
      const SessionCore::TracedStep step = core_.BeginStep("profile");
      auto prepared = core_.options.hooks.Prepare(*run.start, request);
      core_.EndStep(step, prepared ? std::nullopt : std::optional<Error>(prepared.error()));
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
    if (!core_.PowerUnchanged(run.generation)) {
      early_failure = Error("vuru_power_changed_during_start");
      return;
    }
    std::optional<std::string_view> config = PreparedConfig(run.prepared);
    if (!config || !core_.factory) {
      early_failure = Error("vuru_invalid_config");
      return;
    }
    run.config = *config;
    {
      std::lock_guard lock(mu_);
      if (state_.session_strict_mode && !core_.options.protection) {
        early_failure = Error("vuru_protection_unavailable");
        return;
      }
    }

    run.stage = "config";
    const SessionCore::TracedStep step = core_.BeginStep("factory");
    Result<std::shared_ptr<VuruVPNEngine>> made = core_.factory(*config);
    if (made && *made == nullptr) made = Error("vuru_engine_nil");
    core_.EndStep(step, made ? std::nullopt : std::optional<Error>(made.error()));
    if (!made) {
      // The factory's own error stays in the trace; the user sees only the rejection.
      early_failure = Error("vuru_config_rejected");
      return;
    }

    std::lock_guard lock(mu_);
    if (state_.closed || state_.suspended || state_.power_generation != run.generation ||
        run.start->Done()) {
      run.life_cancel->Cancel();
      early_failure = Error("host_stopping");
      return;
    }
    state_.engine = *made;
    state_.life = run.life;
    state_.cancel = run.life_cancel;
    state_.status = VuruVPNStatus{};
    state_.status.state = kStateConnecting;
    state_.status.session_id = run.session_id;
    if (core_.options.protection) {
      run.stage = "protection";
      state_.status.state = kStatePreparing;
    }
    engine = state_.engine;
  }();

  if (!engine) {
    FinishConnectWithoutEngine(run, early_failure);
    return *early_failure;
  }
  vantora::Status started = ConnectWithEngine(ctx, run, engine);
  if (!started) return FailStartedConnect(run, started.error());
  return OkStatus();
}

vantora::Status SessionConnector::ConnectWithEngine(const Context& ctx, ConnectRun& run,
                                                    const std::shared_ptr<VuruVPNEngine>& engine) {
  const Context& start = *run.start;
  if (const auto& protection = core_.options.protection) {
    const SessionCore::TracedStep step = core_.BeginStep("guard_arm");
    vantora::Status armed =
        run.adopt_guard ? protection->AdoptGuard(start) : protection->Arm(start);
    if (armed) {
      std::lock_guard lock(mu_);
      if (state_.session_strict_mode &&
          !(core_.ProtectionRequiredLocked() && protection->Active())) {
        armed = Error("vuru_protection_unavailable");
      }
    }
    core_.EndStep(step, armed ? std::nullopt : std::optional<Error>(armed.error()));
    if (!armed) return armed;
    if (!core_.PowerUnchanged(run.generation)) return Error("vuru_power_changed_during_start");
  }

  run.stage = "engine_start";
  {
    std::lock_guard lock(mu_);
    state_.status.state = kStateConnecting;
  }
  const SessionCore::TracedStep start_step = core_.BeginStep("engine_start");
  vantora::Status engine_started = engine->Start(start);
  core_.EndStep(start_step,
                engine_started ? std::nullopt : std::optional<Error>(engine_started.error()));
  if (!engine_started) return engine_started;
  if (!core_.PowerUnchanged(run.generation)) return Error("vuru_power_changed_during_start");

  run.stage = "health";
  // Rounds go on until the start budget ends, in case what failed comes right. When the last
  // round was refused because another program's filter outranks the guard (the guard's permits
  // cannot go in, or its proof meets the foreign filter), that finding, not the time it took, is
  // why the start failed: it goes first, before the end of the budget.
  std::optional<Error> outranked;
  const auto ended = [&outranked](const Error& budget) {
    return outranked ? Error::Join(*outranked, budget) : budget;
  };
  for (;;) {
    if (auto err = start.Err()) return ended(*err);
    if (!engine->Running()) return Error("vuru_engine_exited");
    ScopedContext probe = WithTimeout(start, SessionCore::kProbeTimeout);
    const SessionCore::TracedStep health_step = core_.BeginStep("health");
    vantora::Status healthy = core_.CheckEngineHealth(probe.ctx, engine);
    core_.EndTiming(health_step);
    if (healthy && core_.options.protection) {
      const SessionCore::TracedStep verify_step = core_.BeginStep("guard_verify");
      healthy = core_.options.protection->Verify(probe.ctx);
      core_.EndStep(verify_step, healthy ? std::nullopt : std::optional<Error>(healthy.error()));
    }
    if (healthy && !probe.ctx.Done() && !start.Done() && engine->Running()) {
      if (!core_.MarkHealthy(run.generation)) return Error("vuru_power_changed_during_start");
      break;
    }
    // A round the budget cut short found nothing new: the round before it holds the verdict.
    if (auto err = start.Err()) return ended(*err);
    outranked.reset();
    if (!healthy && VuruFailureCode(healthy.error()) == kCompetingFilterCode) {
      outranked = healthy.error();
    }
    const SessionCore::TracedStep wait_step = core_.BeginStep("health_retry_wait");
    vantora::Status waited = SleepFor(start, kHealthRetryWait);
    core_.EndTiming(wait_step);
    if (!waited) return ended(waited.error());
  }

  if (auto err = ctx.Err()) return *err;
  if (auto err = run.life->Err()) return *err;
  {
    std::lock_guard lock(mu_);
    if (!run.request_copy.empty()) {
      Wipe(state_.reconnect_params);
      state_.reconnect_params = std::exchange(run.request_copy, {});
    }
  }
  monitor_.Start(*run.life, engine, std::string(run.config));
  return OkStatus();
}

std::string SessionConnector::FailedConnectReason(const std::optional<Error>& err,
                                                  std::string_view stage) const {
  if (!err) return "vuru_connect_failed";
  std::string reason = connectFailureCodeAt(err, stage);
  if (!reason.starts_with("vuru_") && reason != "connect_binary_hash_mismatch") {
    reason = "vuru_connect_failed";
  }
  return reason;
}

vantora::Status SessionConnector::FailStartedConnect(ConnectRun& run, const Error& err) {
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
  if (reason == "vuru_connect_failed" && core_.options.hooks.ClockSkew) {
    ScopedContext budget = WithTimeout(Context::Background(core_.clock), kClockSkewBudget);
    if (auto skew = core_.options.hooks.ClockSkew(budget.ctx); skew && !skew->empty()) {
      reason = *skew;
    }
  }
  IgnoreError(CleanupFailedConnect(kStateFailed, reason));  // its outcome is in the status
  std::string message(connectFailureMessage(reason));
  return ConnectFailure{std::move(reason), std::move(message), err}.ToError();
}

void SessionConnector::FinishConnectWithoutEngine(ConnectRun& run,
                                                  const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  if (state_.engine || !state_.life || state_.life->state() != run.life->state()) return;
  std::string reason;
  if (!run.life->Done()) {
    reason = FailedConnectReason(err, run.stage);
    std::string direct = err ? connectFailureCodeAt(err, run.stage) : "";
    if (direct.starts_with("clock_skew:")) reason = direct;
  }
  state_.status.state = reason.empty() ? kStateIdle : kStateFailed;
  state_.status.error = reason;
  state_.status.cleanup_verified = true;
  state_.status.error_code.clear();
  state_.status.error_message.clear();
  if (!reason.empty()) {
    std::optional<ConnectFailure> failure;
    if (err && !reason.starts_with("clock_skew:")) failure = newConnectFailureAt(err, run.stage);
    state_.status.error_code = failure ? failure->Code : reason;
    state_.status.error_message =
        failure ? failure->Message : std::string(connectFailureMessage(reason));
  }
  core_.DropLifeLocked();
  run.life_cancel->Cancel();
}

vantora::Status SessionConnector::CleanupFailedConnect(std::string_view next_state,
                                                       std::string_view reason) {
  bool strict = false;
  {
    std::lock_guard lock(mu_);
    strict = core_.StrictModeForLifecycleLocked();
  }
  if (vantora::Status cleaned = core_.Cleanup(next_state, reason); !cleaned) return cleaned;
  if (strict || !core_.options.protection) return OkStatus();
  VuruVPNStatus kept;
  {
    std::lock_guard lock(mu_);
    kept = state_.status;
  }
  ScopedContext budget = WithTimeout(Context::Background(core_.clock), kProtectionReleaseBudget);
  if (vantora::Status released = core_.ReleaseProtectionUnleased(budget.ctx); !released) {
    return released;
  }
  std::lock_guard lock(mu_);
  state_.status = std::move(kept);
  return OkStatus();
}

}  // namespace vantora::vuru
