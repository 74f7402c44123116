/*
 * Starts a child process, hands it a launch token over a pipe, re-proves it on demand and takes it
 * down again. Start stores each object in a member as soon as it exists, so that Finish can
 * release whatever a failed start left behind. During the exchange the handoff calls back into
 * CaptureStep, which stores the token and epoch that the later steps rely on. One mutex serialises
 * the public calls, and Start and Finish each get a single attempt. Finish succeeds only for a
 * requested stop that went cleanly, while Retired tells whether everything was released.
 */
#include "client/runtime/protected/service_parent.h"

#include <chrono>

#include "client/runtime/protected/bootstrap.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/launch_names.h"
#include "client/runtime/protected/path_trust.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::protecteddeploy {
namespace {

using namespace std::chrono_literals;

// Together the three waits take at most 5 + 60 + 5 = 70 seconds, which leaves 15 of the 85 that
// the service loop grants Finish for the release steps.
constexpr auto kStopBudget = 5s;
constexpr auto kExitBudget = 60s;
constexpr auto kTerminatedExitBudget = 5s;

Status ParentCheck(const Context& ctx, const std::function<Status()>& step) {
  return AssemblyCheck(ctx, step, ErrWindowsV1Parent);
}

Error RetainedFailure(const Error& cause) {
  return Error::WithCause(std::string(kParentRetainedFailure),
                          std::string(kParentRetainedFailure), cause);
}

}  // namespace

// Starts nothing. Every callback must be set, because the methods below call them without a null
// check.
Result<std::shared_ptr<WindowsV1Parent>> WindowsV1Parent::Prepare(WindowsV1ParentDependencies d) {
  if (!d.authorize || !d.deployment || !d.baseline || !d.no_publication || !d.retired_network ||
      !d.release_audit || !d.release_deployment || !d.pipe || !d.child || !d.capture || !d.stop) {
    return ErrWindowsV1Parent;
  }
  return std::shared_ptr<WindowsV1Parent>(new WindowsV1Parent(std::move(d)));
}

// Retire wipes the token only when it succeeds; this covers a parent whose retirement failed or
// never ran.
WindowsV1Parent::~WindowsV1Parent() { ZeroProtectedLaunch(token_); }

Status WindowsV1Parent::IdentityAuthority(const Context& ctx) {
  if (!ParentCheck(ctx, [&] { return d_.authorize(ctx); }) ||
      !ParentCheck(ctx, [&] { return d_.deployment(ctx); })) {
    return ErrWindowsV1Parent;
  }
  return OkStatus();
}

// The identity checks plus the baseline. Readiness checks use IdentityAuthority alone and so leave
// the baseline out.
Status WindowsV1Parent::Authority(const Context& ctx) {
  if (!ParentCheck(ctx, [&] { return IdentityAuthority(ctx); })) return ErrWindowsV1Parent;
  if (!AssemblyCheck(ctx, [&] { return d_.baseline(ctx); }, ErrProtectedAssembly)) {
    return ErrProtectedAssembly;
  }
  return OkStatus();
}

bool WindowsV1Parent::ChildLive(const Context& ctx) { return child_ && child_->Live(ctx); }

Status WindowsV1Parent::Start(const Context& ctx) {
  if (!ProtectedPipeContext(ctx)) return ErrWindowsV1Parent;
  std::lock_guard lock(mu_);
  if (attempted_ || finish_attempted_) return ErrWindowsV1Parent;
  // Set before any work, so a failed start cannot be repeated over half-filled members. A Finish
  // that came first rules out a start as well.
  attempted_ = true;
  stage_ = "parent_authority";
  Status started = ProtectedBootstrapCall([&] { return StartLocked(ctx); });
  if (!started) {
    // The stage is the only detail the failure carries; the trace of it is switched off with the
    // rest of the deployment.
    return RetainedFailure(ErrWindowsV1Parent);
  }
  return OkStatus();
}

// Expects mu_ to be held. Authority is asked again after the pipe and after the child, since what
// it proved may have changed while they were being made.
Status WindowsV1Parent::StartLocked(const Context& ctx) {
  if (!Authority(ctx) || !ParentCheck(ctx, [&] { return d_.no_publication(ctx); })) {
    return ErrWindowsV1Parent;
  }
  stage_ = "parent_pipe";
  Result<std::shared_ptr<ProtectedLaunchListener>> pipe = d_.pipe(ctx);
  if (!pipe || !*pipe) return ErrWindowsV1Parent;
  pipe_ = *pipe;
  pipe_name_ = pipe_->name();
  if (!Authority(ctx)) return ErrWindowsV1Parent;

  stage_ = "parent_child";
  Result<std::shared_ptr<ProtectedChild>> child = d_.child(ctx, pipe_name_);
  if (!child || !*child) return ErrWindowsV1Parent;
  child_ = *child;
  if (!Authority(ctx)) return ErrWindowsV1Parent;

  stage_ = "parent_resume";
  // The peer is pinned by process id before Resume lets the child run; Accept then takes this same
  // peer.
  Result<std::shared_ptr<ProtectedLaunchPeer>> peer = ProtectedLaunchPeer::Pin(ctx, child_->Pid());
  if (!peer || !*peer) return ErrWindowsV1Parent;
  peer_ = *peer;
  if (!child_->Resume(ctx)) return ErrWindowsV1Parent;

  stage_ = "parent_accept";
  Result<std::shared_ptr<ProtectedLaunchConn>> conn = pipe_->Accept(ctx, peer_);
  if (!conn || !*conn) return ErrWindowsV1Parent;
  conn_ = *conn;

  stage_ = "parent_handoff";
  Result<std::unique_ptr<ProtectedParentHandoff>> handoff = ProtectedParentHandoff::Prepare(
      conn_, [conn = conn_](const Context& c) { return conn->Peer(c); },
      [this](const Context& c, std::string_view token, std::string_view epoch) {
        return CaptureStep(c, token, epoch);
      });
  if (!handoff) return ErrWindowsV1Parent;
  handoff_ = std::move(*handoff);

  stage_ = "parent_exchange";
  Result<std::string> epoch = handoff_->Exchange(ctx);
  // CaptureStep fills epoch_ during the exchange. Empty means that it stored nothing, and a
  // different value means that the two sides do not agree on the launch.
  if (!epoch || epoch_.empty() || *epoch != epoch_) return ErrWindowsV1Parent;

  if (!pipe_->Close(ctx) || !VerifyReadyLocked(ctx)) return ErrWindowsV1Parent;
  // Set last: until then VerifyReady refuses, and Finish terminates the child instead of asking it
  // to stop.
  ready_ = true;
  return OkStatus();
}

// Runs inside the exchange, on the thread that holds the parent's mutex.
Status WindowsV1Parent::CaptureStep(const Context& ctx, std::string_view token,
                                    std::string_view epoch) {
  stage_ = "parent_capture";
  // A retirement that is already set refuses a second capture.
  if (retirement_ || !Authority(ctx) || !ChildLive(ctx)) return ErrWindowsV1Parent;
  Result<std::shared_ptr<ProtectedSupervisorRetirement>> made =
      d_.capture(ctx, *child_, token, epoch);
  if (!made || !*made) return ErrWindowsV1Parent;
  // Stored before Capture runs, so after a failed capture Retire goes through this object and not
  // through the check that nothing was published.
  retirement_ = *made;
  if (!retirement_->Capture(ctx)) return ErrWindowsV1Parent;
  std::optional<Bytes32> decoded = NonZeroHex32(token);
  Status kept = [&]() -> Status {
    if (!decoded) return ErrWindowsV1Parent;
    token_ = *decoded;
    epoch_ = std::string(epoch);
    return Authority(ctx);
  }();
  // The local copy is wiped on success and on failure; token_ is the one kept for the stop
  // request.
  if (decoded) ZeroProtectedLaunch(*decoded);
  if (kept) stage_ = "parent_exchange";
  return kept ? OkStatus() : Status(ErrWindowsV1Parent);
}

// Expects mu_ to be held and takes the retirement's mutex second; keep that order to avoid a
// deadlock. Identity and liveness are checked on both sides of the witness, so a child that exits
// while the witness is being verified still fails.
Status WindowsV1Parent::VerifyReadyLocked(const Context& ctx) {
  if (!child_ || !retirement_ || epoch_.empty() ||
      !ParentCheck(ctx, [&] { return IdentityAuthority(ctx); }) || !ChildLive(ctx)) {
    return ErrWindowsV1Parent;
  }
  std::lock_guard lock(retirement_->mu());
  std::shared_ptr<ProtectedSupervisorWitness> witness = retirement_->witness();
  if (!retirement_->ReadyLocked() || !witness || !witness->Verify(ctx) ||
      !ParentCheck(ctx, [&] { return IdentityAuthority(ctx); }) || !ChildLive(ctx)) {
    return ErrWindowsV1Parent;
  }
  return OkStatus();
}

Status WindowsV1Parent::VerifyReady(const Context& ctx) {
  if (!ProtectedPipeContext(ctx)) return ErrWindowsV1Parent;
  std::lock_guard lock(mu_);
  if (!ready_ || finish_attempted_) return ErrWindowsV1Parent;
  Status verified = ProtectedBootstrapCall([&] { return VerifyReadyLocked(ctx); });
  return verified ? OkStatus() : Status(ErrWindowsV1Parent);
}

Status WindowsV1Parent::Finish(const Context& ctx, bool stop_requested) {
  if (!ProtectedPipeContext(ctx)) return ErrWindowsV1Parent;
  std::lock_guard lock(mu_);
  // Waiting for the mutex may have used up the context, so it is checked again. A call refused
  // here does not spend the single attempt.
  if (!ProtectedPipeContext(ctx) || finish_attempted_) return ErrWindowsV1Parent;
  finish_attempted_ = true;
  bool graceful = stop_requested && ready_;
  std::optional<Error> delivery;
  Status retired = ProtectedBootstrapCall([&] { return Retire(ctx, graceful, delivery); });
  if (!retired) return RetainedFailure(retired.error());
  // Retirement can succeed and Finish still return an error: only a requested stop of a ready
  // parent, with the child exiting 0, is OK. A stop request that could not be delivered is joined
  // to that error.
  if (graceful) return OkStatus();
  return delivery ? Error::Join(ErrWindowsV1Parent, *delivery) : ErrWindowsV1Parent;
}

// Clears `graceful` on the way but goes on: a child that exits with 3 after a stop is still fully
// released, and Finish then reports failure. A step that returns early leaves retired_ false, and
// the service loop then keeps the parent referenced.
Status WindowsV1Parent::Retire(const Context& ctx, bool& graceful,
                               std::optional<Error>& delivery) {
  if (child_) {
    if (graceful) {
      ScopedContext stop = WithTimeout(ctx, kStopBudget);
      Status asked = d_.stop(stop.ctx, pipe_name_, peer_, token_, epoch_);
      if (!asked) {
        delivery = asked.error();
        graceful = false;
      }
    }
    if (!graceful && !child_->Exited(ctx) && !child_->Terminate(ctx)) return ErrWindowsV1Parent;
    ScopedContext wait = WithTimeout(ctx, kExitBudget);
    Result<int> code = child_->Wait(wait.ctx);
    // The child did not exit in time: terminate it and wait once more, briefly. Nothing is
    // released while its exit is unproven.
    if (!code) {
      graceful = false;
      if (!child_->Terminate(ctx)) return ErrWindowsV1Parent;
      ScopedContext again = WithTimeout(ctx, kTerminatedExitBudget);
      code = child_->Wait(again.ctx);
      if (!code) return ErrWindowsV1Parent;
    }
    if (!child_->Exited(ctx)) return ErrWindowsV1Parent;
    if (*code != 0) graceful = false;
  }
  if (!ParentCheck(ctx, [&] { return d_.baseline(ctx); }) ||
      !ParentCheck(ctx, [&] { return d_.retired_network(ctx); })) {
    return ErrWindowsV1Parent;
  }
  // Once a handoff exists, the connection is given up through it; a start that failed earlier has
  // only the bare connection to close.
  if (handoff_) {
    if (!handoff_->Abandon(ctx)) return ErrWindowsV1Parent;
  } else if (conn_ && !conn_->Close()) {
    return ErrWindowsV1Parent;
  }
  // After a successful start this is the second Close, so closing the listener twice has to
  // succeed.
  if (pipe_ && !pipe_->Close(ctx)) return ErrWindowsV1Parent;
  if (retirement_) {
    if (!retirement_->Retire(ctx)) return ErrWindowsV1Parent;
  } else if (!ParentCheck(ctx, [&] { return d_.no_publication(ctx); })) {
    return ErrWindowsV1Parent;
  }
  peer_.reset();
  if (child_ && !child_->Close(ctx)) return ErrWindowsV1Parent;
  // The releases come last, audit before deployment. A context that ran out by now also keeps the
  // parent from counting as retired.
  if (!ParentCheck(ctx, [&] { return d_.release_audit(ctx); }) ||
      !ParentCheck(ctx, [&] { return d_.release_deployment(ctx); }) || ctx.Done()) {
    return ErrWindowsV1Parent;
  }
  ZeroProtectedLaunch(token_);
  epoch_.clear();
  retired_ = true;
  ready_ = false;
  return OkStatus();
}

bool WindowsV1Parent::Retired() {
  std::lock_guard lock(mu_);
  return retired_;
}

// Succeeds only if the token file is absent. Another lookup error, such as denied access, proves
// nothing and fails. The folder check is repeated afterwards to notice a change during the lookup.
Status WindowsV1NoPublication(const std::filesystem::path& data_folder) {
  if (!WindowsV1ServicePathTrusted(data_folder, data_folder)) return ErrWindowsV1Parent;
  Result<platform::FileInfo> token = platform::LinkInfo(data_folder / kProtectedTokenFile);
  if (token || !token.error().HasWinCode(win::kErrorFileNotFound)) return ErrWindowsV1Parent;
  if (!WindowsV1ServicePathTrusted(data_folder, data_folder)) return ErrWindowsV1Parent;
  return OkStatus();
}

// After a failed start this names the step reached. It stays at "parent_exchange" after success,
// and also when the listener's close or the first readiness check fails.
std::string WindowsV1Parent::StartupStage() {
  std::lock_guard lock(mu_);
  return stage_;
}

}  // namespace vantora::protecteddeploy
