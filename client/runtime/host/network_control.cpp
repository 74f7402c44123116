/*
 * Answers the network methods as JSON and runs one diagnostic lab at a time on a background task.
 * Apart from the lab status, a call first takes the lifecycle lock by try-lock; a started lab
 * keeps it past the reply, and its task gives it back. A separate mutex, mu_, covers the closing
 * flag, the replaceable guard and idle functions and the lab's recorded state. Profile, session
 * and stop operations are wrapped so that they compete for the same lifecycle lock.
 */
#include "client/runtime/host/network_control.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/runtime/host/reply_codes.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::host {
namespace {

constexpr std::string_view kBusy = "busy";
constexpr std::string_view kStateRunning = "running";
constexpr std::string_view kProtectedPathNotConfigured = "protected_path_not_configured";
constexpr std::string_view kManagedTunExperimentDisabled = "managed_tun_experiment_disabled";
constexpr std::string_view kRecoveryStateUnavailable = "recovery_state_unavailable";
constexpr std::string_view kProfileNotIdle = "profile_not_idle";

// The fixed replies are written with their keys in ascending order.
std::string StateReply(std::string_view state) {
  vantora::json::Writer w;
  w.Field("state", state);
  return w.Dump().value_or(std::string());
}

Result<std::string> ProtectionJSON(const ProtectionStatus& status) {
  vantora::json::Writer w;
  w.Field("schema", 1)
      .Field("scope", "protected_tun_status")
      .Field("state", status.state)
      .Field("activationAllowed", status.activation_allowed)
      .Field("vpnVerified", status.vpn_verified)
      .Field("blockers", nlohmann::json(status.blockers));
  return w.Dump();
}

// The status keeps its defaults, state "unknown" and both flags false, so the blocker is all the
// caller learns.
Result<std::string> DefaultProtection(std::string_view blocker) {
  ProtectionStatus status;
  status.blockers = {std::string(blocker)};
  return ProtectionJSON(status);
}

Result<std::string> AdmissionJSON(const AdmissionReport& report) {
  vantora::json::Writer w;
  w.Field("schema", 1)
      .Field("scope", "managed_tun_admission")
      .Field("admissionReady", report.admission_ready)
      .Field("vpnEnabled", report.vpn_enabled)
      .Field("blockers", nlohmann::json(report.blockers));
  return w.Dump();
}

// The lab start methods and their runners.
const LabRunner* RunnerOf(const NetworkControlFunctions& f, std::string_view method) {
  // The table points at the members of `f`, so the result is valid only as long as `f` is;
  // StartLab copies the runner into its task.
  const std::array<std::pair<std::string_view, const LabRunner*>, 7> labs = {{
      {"network_lab_start", &f.run},
      {"network_lab_hold_start", &f.run_held},
      {"network_packet_lab_start", &f.run_packet},
      {"network_roundtrip_lab_start", &f.run_round_trip},
      {"network_udp_lab_start", &f.run_udp},
      {"network_dns_lab_start", &f.run_dns},
      {"network_dns_hijack_lab_start", &f.run_dns_hijack},
  }};
  for (const auto& [name, runner] : labs) {
    // A known lab without a runner gives null just as an unknown name does, and both end as method
    // not found.
    if (name == method) return *runner ? runner : nullptr;
  }
  return nullptr;
}

}  // namespace

void AdmissionReport::AddBlocker(std::string_view code) {
  if (code.empty()) return;
  // Set before the duplicate check, so a repeated code still makes the report not ready.
  admission_ready = false;
  if (std::find(blockers.begin(), blockers.end(), code) == blockers.end()) {
    blockers.emplace_back(code);
  }
}

NetworkControl::NetworkControl(NetworkControlFunctions functions, Clock& clock)
    : functions_(std::move(functions)), clock_(clock) {}

// Close returns once the last lab has fired its signal; the task may still be finishing then,
// which Join waits for.
NetworkControl::~NetworkControl() {
  Close();
  labs_.Join();
}

void NetworkControl::SetGuard(GuardFn guard) {
  std::lock_guard lock(mu_);
  functions_.guard = std::move(guard);
}

void NetworkControl::SetIdle(std::function<bool()> idle) {
  std::lock_guard lock(mu_);
  functions_.idle = std::move(idle);
}

// Returns a copy, so the caller can run the guard without mu_ and a later SetGuard does not
// disturb it.
GuardFn NetworkControl::Guard() {
  std::lock_guard lock(mu_);
  return functions_.guard;
}

std::function<bool()> NetworkControl::IdleTest() {
  std::lock_guard lock(mu_);
  return functions_.idle;
}

bool NetworkControl::Closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void NetworkControl::MarkClosing() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

Result<std::string> NetworkControl::Call(const Context& ctx, std::string_view method) {
  // These two come before the try-lock: the lab status must answer while a lab holds the lock, and
  // the protection status tries the lock itself and would always find it taken below.
  if (method == "network_protection_status") return ProtectionStatusReply(ctx);
  if (method == "network_lab_status") return LabStatusReply();
  if (!lifecycle_.TryLock()) {
    // Admission says busy in its own document, as a blocker; any other name that gets here, known
    // or not, gets {"state":"busy"}.
    if (method == "network_managed_admission") {
      AdmissionReport busy;
      busy.AddBlocker(kNetworkOperationBusy);
      return AdmissionJSON(busy);
    }
    return StateReply(kBusy);
  }
  // Built only after TryLock has succeeded: HeldLock does not take the lock, and its destructor
  // would otherwise free another holder's.
  HeldLock held(lifecycle_);
  if (method == "network_managed_admission") return Admission(ctx);
  // Inspection asks neither the closing flag nor the guard, so it still answers after Close.
  if (method == "network_recovery_inspect") {
    if (!functions_.inspect) return Error(codes::kMethodNotFound);
    return functions_.inspect(ctx);
  }
  if (method == "network_recovery_reconcile") return Reconcile(ctx);
  // Unknown names land here too, and are found missing only with the lock held.
  return StartLab(ctx, method, held);
}

Result<std::string> NetworkControl::ProtectionStatusReply(const Context& ctx) {
  if (!lifecycle_.TryLock()) return DefaultProtection(kNetworkOperationBusy);
  HeldLock held(lifecycle_);
  if (Closing()) return DefaultProtection(codes::kHostStopping);
  if (!functions_.protection) return DefaultProtection(kProtectedPathNotConfigured);
  return ProtectionJSON(functions_.protection(ctx));
}

// One hold of mu_ covers the id, report and state, so a reply cannot pair one lab's id with
// another's result.
std::string NetworkControl::LabStatusReply() {
  std::lock_guard lock(mu_);
  vantora::json::Writer w;
  w.FieldOmitEmpty("id", id_);
  if (report_) w.Raw("report", *report_);
  w.Field("state", state_.empty() ? std::string("idle") : state_);
  // A lab report that is not one JSON value is the runner's fault; the status still answers.
  return w.Dump().value_or(StateReply(state_.empty() ? "idle" : state_));
}

Result<std::string> NetworkControl::Admission(const Context& ctx) {
  if (!functions_.admission) return Error(codes::kMethodNotFound);
  // The tunnel's own report is the start; the steps below can only add blockers, not make it
  // ready.
  AdmissionReport report = functions_.admission(ctx);
  if (!functions_.managed_tun_enabled) report.AddBlocker(kManagedTunExperimentDisabled);
  GuardFn guard;
  std::function<bool()> idle;
  {
    std::lock_guard lock(mu_);
    if (closing_) report.AddBlocker(codes::kHostStopping);
    guard = functions_.guard;
    idle = functions_.idle;
  }
  if (guard) {
    Result<std::string> code = guard(ctx);
    // A guard that fails cannot tell whether the network may change, so it blocks admission with a
    // fixed code instead of failing the call.
    if (!code) {
      report.AddBlocker(kRecoveryStateUnavailable);
    } else if (!code->empty()) {
      report.AddBlocker(*code);
    }
  }
  if (idle && !idle()) report.AddBlocker(kProfileNotIdle);
  return AdmissionJSON(report);
}

Result<std::string> NetworkControl::Reconcile(const Context& ctx) {
  std::function<bool()> idle;
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    idle = functions_.idle;
  }
  // Closing is reported as busy too, and ahead of the test for a missing function.
  if (closing || (idle && !idle())) return StateReply(kBusy);
  if (!functions_.reconcile) return Error(codes::kMethodNotFound);
  ReconcileOutcome outcome = functions_.reconcile(ctx);
  // An error fails the call only when no blocker is named. With a blocker such as
  // "journal_clear_failed" the document is returned although the status is an error.
  if (!outcome.status && outcome.blocker.empty()) return outcome.status.error();
  return outcome.document;
}

Result<std::string> NetworkControl::StartLab(const Context& ctx, std::string_view method,
                                             HeldLock& held) {
  // Each return before HandOn leaves `held` armed, so a refused start frees the lifecycle lock at
  // once.
  const LabRunner* runner = RunnerOf(functions_, method);
  if (runner == nullptr) return Error(codes::kMethodNotFound);
  // Held from the closing check until cancel_ and done_ are set. Close takes the same mutex, so it
  // either makes this start fail or finds the lab to cancel and wait for.
  std::unique_lock lock(mu_);
  if (closing_) return Error(codes::kHostStopping);
  // The guard and idle functions run with mu held; they must not call back into this object.
  if (functions_.guard) {
    Result<std::string> code = functions_.guard(ctx);
    // Unlike in Admission, the guard's own error fails the call; a code such as "blocked" becomes
    // the reply {"state":"blocked"}.
    if (!code) return code.error();
    if (!code->empty()) return StateReply(*code);
  }
  if (functions_.idle && !functions_.idle()) return StateReply(kProfileNotIdle);
  // Made before the fields are written, so a failure here leaves the previous lab's status as it
  // was.
  Result<std::string> hex = ids::NewId32();
  if (!hex) return hex.error();
  const std::string id = "vn-" + *hex;

  // The lab's deadline comes from a fresh context, not from the request's.
  ScopedContext deadline = WithTimeout(Context::Background(clock_), kLabBudget);
  const Context lab_ctx = deadline.ctx;
  // Kept in the member so that Close can cancel the lab; the task clears it at the end.
  cancel_.emplace(std::move(deadline.cancel));
  DoneSignal done;
  // Copies share one signal: the task fires its copy and wakes a Close that waits on another.
  done_ = done;
  state_ = std::string(kStateRunning);
  report_.reset();
  id_ = id;
  lock.unlock();

  // The lab owns the lifecycle lock now; its task gives it back.
  held.HandOn();
  // The runner, context and signal are captured by value because this function returns while the
  // lab runs.
  labs_.Spawn([this, run = *runner, lab_ctx, done] {
    // Runs without mu_, so the status can be read and Close can cancel meanwhile.
    LabReport report = run(lab_ctx);
    {
      std::lock_guard held(mu_);
      if (cancel_) cancel_->Cancel();
      cancel_.reset();
      report_ = report.document;
      state_ = report.success ? "completed" : "failed";
      // Given back before the end is shown: a client that reads the lab's end may start the next
      // lab at once and must not be told "busy".
      lifecycle_.Unlock();
    }
    // Fired after mu_ is released, with the end recorded and the lifecycle lock free, so both hold
    // once Close returns.
    done.Fire();
  });
  // Built from the local id and a fixed state, since a quick lab may have ended already and
  // changed the fields.
  vantora::json::Writer w;
  w.Field("id", id).Field("state", kStateRunning);
  return w.Dump();
}

void NetworkControl::Close() {
  std::optional<DoneSignal> done;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (cancel_) cancel_->Cancel();
    done = done_;
  }
  // Waits without mu_, which the task needs to record its end. Cancelling only ends the lab's
  // context; a runner that does not watch it keeps Close here until it returns.
  if (done) done->Wait();
}

Result<std::string> NetworkControl::Refusal(const Context& ctx) {
  GuardFn guard;
  {
    std::lock_guard lock(mu_);
    if (closing_) return Error(codes::kHostStopping);
    guard = functions_.guard;
  }
  if (!guard) return std::string();
  return guard(ctx);
}

ProfileGuardFn NetworkControl::DefaultProfileGuard() {
  // The function captures `this`, as do the wrappers below, so none of them may be called once the
  // control is gone.
  return [this](const Context& ctx, const Profile&) -> Result<std::string> {
    GuardFn guard;
    {
      std::lock_guard lock(mu_);
      guard = functions_.guard;
    }
    if (!guard) return std::string();
    return guard(ctx);
  };
}

ProfileOpFn NetworkControl::GuardedProfileOperation(ProfileGuardFn guard, ProfileOpFn operation) {
  return [this, guard = std::move(guard), operation = std::move(operation)](
             const Context& ctx, const Profile& profile) -> Status {
    if (!lifecycle_.TryLock()) return Error(kNetworkOperationBusy);
    HeldLock held(lifecycle_);
    if (Closing()) return Error(codes::kHostStopping);
    if (guard) {
      // Asked with the lifecycle lock held, which is kept until the operation returns, so no lab
      // can start between the answer and the work.
      Result<std::string> code = guard(ctx, profile);
      if (!code) return code.error();
      if (!code->empty()) return Error(*code);
    }
    return operation(ctx, profile);
  };
}

std::function<Result<std::string>(const Context&, const Profile&)> NetworkControl::SessionOperation(
    std::function<Result<std::string>(const Context&, const Profile&)> operation) {
  return [this, operation = std::move(operation)](const Context& ctx,
                                                  const Profile& profile) -> Result<std::string> {
    if (!lifecycle_.TryLock()) return Error(kNetworkOperationBusy);
    HeldLock held(lifecycle_);
    Result<std::string> code = Refusal(ctx);
    if (!code) return code.error();
    if (!code->empty()) return Error(*code);
    return operation(ctx, profile);
  };
}

std::function<Status(const Context&, const std::string&)> NetworkControl::StopOperation(
    std::function<Status(const Context&, const std::string&)> operation) {
  return [this, operation = std::move(operation)](const Context& ctx,
                                                  const std::string& id) -> Status {
    if (!lifecycle_.TryLock()) return Error(kNetworkOperationBusy);
    HeldLock held(lifecycle_);
    // Neither closing nor the guard is asked, so a stop still goes through when new work is
    // refused.
    return operation(ctx, id);
  };
}

}  // namespace vantora::host
