/*
 * Puts a tracked proxy client behind the console's host control and turns its results into status
 * values with fixed codes. A start is let through only while no ticket is held, the client is idle
 * and the service is not marked unconfirmed. A failed read or stop without a ticket sets that
 * mark, and a confirmed stop clears it. Starting polls the operation until it finishes or the wait
 * runs out, and success also needs the service itself to report that the proxy is ready.
 */
#include "ui/console/tracked_host_control.h"

namespace vantora::ui::console {

TrackedProxyHostControl::TrackedProxyHostControl(std::shared_ptr<TrackedProxyClient> client,
                                                 std::shared_ptr<NativeHostControl> native,
                                                 const ConsoleClock& clock)
    : client_(std::move(client)), native_(std::move(native)), clock_(clock) {}

Task<std::shared_ptr<TrackedProxyHostControl>> TrackedProxyHostControl::open(
    std::shared_ptr<NativeHostControl> native) {
  std::shared_ptr<TrackedProxyClient> client = co_await native->createTrackedProxyClient();
  // Read before native is moved into the facade in the next statement.
  const ConsoleClock& clock = native->clock();
  co_return std::make_shared<TrackedProxyHostControl>(std::move(client), std::move(native), clock);
}

Task<std::shared_ptr<TrackedProxyHostControl>> TrackedProxyHostControl::openDesktop(
    std::shared_ptr<NativeHostControl> native) {
  std::shared_ptr<TrackedProxyHostControl> control = co_await open(std::move(native));
  // If this fails, the failure ends the coroutine and the caller gets no control.
  co_await control->client_->prepareDesktopService();
  co_return control;
}

// The order of the tests decides which cause is reported. A changed host epoch comes first, even
// when storage has failed too, and failed storage hides every other error. Untracked errors take
// the fallback whatever their code says, and tracked ones are then grouped:
// "resume_store_unavailable", for example, becomes "resume_storage_unconfirmed".
std::string TrackedProxyHostControl::FailureCode(const ConsoleError& error,
                                                 std::string_view fallback) const {
  if (error.IsTracked("host_epoch_mismatch")) return error.code;
  if (client_->storageFailed()) return "resume_storage_unconfirmed";
  if (!error.tracked()) return std::string(fallback);
  if (error.code == "request_key_not_found" || error.code == "operation_not_found") {
    return "proxy_recovery_orphan";
  }
  if (error.code.starts_with("resume_") || error.code == "invalid_resume_report") {
    return "resume_storage_unconfirmed";
  }
  return std::string(fallback);
}

Task<HostStatus> TrackedProxyHostControl::status() {
  // Remembered so that a stop confirmed while the read is under way can be noticed afterwards.
  const uint64_t generation = stop_generation_;
  Outcome<std::string> state = co_await Catch(client_->proxyState());
  if (state) co_return HostStatus::Succeeded(*state);
  // The mark is set only if nothing else explains the failure. A held ticket blocks starts by
  // itself, a superseded read says nothing about the service, and a changed generation means a
  // later stop has already confirmed it idle; marking it then would block starts again for an
  // outdated reason.
  if (!client_->holdsTicket() && !state.error().IsTracked("operation_superseded") &&
      generation == stop_generation_) {
    service_unconfirmed_ = true;
  }
  co_return HostStatus::Failed(FailureCode(state.error(), "service_read_unconfirmed"));
}

Task<HostStatus> TrackedProxyHostControl::connectProfile(const QString& profileJson) {
  // The gate is tested here and the text copied into a string, so the coroutine owns its profile
  // and does not hold the caller's reference.
  if (!canStart()) {
    return Task<HostStatus>::Ready(HostStatus::Failed("connection_operation_blocked"));
  }
  return ConnectBody(profileJson.toStdString());
}

Task<HostStatus> TrackedProxyHostControl::ConnectBody(std::string profile) {
  Outcome<ProxyOperationSnapshot> snapshot = co_await Catch(client_->begin(std::move(profile)));
  if (!snapshot) co_return HostStatus::Failed(FailureCode(snapshot.error(), "start_reply_unconfirmed"));
  // The wait begins after the reply to begin, so the time spent on that request does not count.
  const SteadyTime deadline = clock_.Now() + kStartReplyWait;
  while (!snapshot->callbackFinished) {
    // Tested before each sleep: with 50 s and steps of 250 ms there are at most 200 inspections,
    // fewer if the requests themselves take time.
    if (clock_.Now() >= deadline) break;
    co_await clock_.Sleep(kStartReplyPoll);
    snapshot = co_await Catch(client_->inspect());
    if (!snapshot) {
      co_return HostStatus::Failed(FailureCode(snapshot.error(), "start_reply_unconfirmed"));
    }
  }
  // A completed operation is not enough, because the service may report another state such as
  // "degraded"; that case falls through to the unconfirmed result.
  if (snapshot->callbackFinished && snapshot->state == "completed") {
    Outcome<std::string> state = co_await Catch(client_->proxyState());
    if (!state) co_return HostStatus::Failed(FailureCode(state.error(), "start_reply_unconfirmed"));
    if (*state == "proxy_ready") co_return HostStatus::Succeeded("proxy_ready");
  }
  // The operation and its stored handle stay held; the console offers stop and release.
  co_return HostStatus::Failed("start_reply_unconfirmed");
}

Task<HostStatus> TrackedProxyHostControl::stopAndVerify() {
  Outcome<void> stopped = co_await Catch(client_->stopOrConfirmIdle());
  if (stopped) {
    // Changing the generation keeps a status read that began earlier from setting the mark again
    // when it fails late.
    ++stop_generation_;
    service_unconfirmed_ = false;
    co_return HostStatus::Succeeded("idle");
  }
  // Without a ticket nothing else would hold back a new start after a failed stop.
  if (!client_->holdsTicket()) service_unconfirmed_ = true;
  co_return HostStatus::Failed(FailureCode(stopped.error(), "stop_unconfirmed"));
}

Task<HostStatus> TrackedProxyHostControl::healthRemote(const QString&) {
  Outcome<void> checked = co_await Catch(client_->healthCurrentOperation());
  if (!checked) {
    co_return HostStatus::Failed(FailureCode(checked.error(), "proxy_health_unconfirmed"));
  }
  // A passed check is followed by a fresh read, so the caller gets the current state or the
  // failure of that read.
  co_return co_await status();
}

Task<HostStatus> TrackedProxyHostControl::releaseClosedRecoveryRecord() {
  Outcome<void> released = co_await Catch(client_->releaseClosedRecord());
  if (released) co_return HostStatus::Succeeded("recovery_record_released");
  co_return HostStatus::Failed(FailureCode(released.error(), "closure_release_unconfirmed"));
}

// Reports what can be done with a held record. Failed storage is reported before anything is asked
// of the service, and without a ticket an ordinary status read decides between "idle" and
// "unknown".
Task<ProxyRecoveryStatus> TrackedProxyHostControl::recoveryStatus() {
  if (client_->storageFailed()) co_return ProxyRecoveryStatus{"storage"};
  if (!client_->holdsTicket()) {
    // This read can also set the unconfirmed mark if it fails.
    HostStatus read = co_await status();
    co_return ProxyRecoveryStatus{read.ok && read.HasState("idle") ? "idle" : "unknown"};
  }
  Outcome<ProxyOperationSnapshot> snapshot = co_await Catch(client_->inspectReadOnly());
  if (snapshot) {
    // Closed is tested first, so a closed operation is reported as such even if its cancellation
    // flag is still set.
    if (snapshot->closed()) co_return ProxyRecoveryStatus{"closed"};
    if (snapshot->cleanupInProgress || snapshot->cancellationRequested) {
      co_return ProxyRecoveryStatus{"cleanup"};
    }
    if (snapshot->callbackFinished) {
      // A finished callback with a state other than "completed", such as "failed_unconfirmed",
      // still calls for cleanup.
      co_return ProxyRecoveryStatus{snapshot->state == "completed" ? "active" : "cleanup"};
    }
    co_return ProxyRecoveryStatus{"running"};
  }
  const std::string code = FailureCode(snapshot.error(), "unknown");
  if (code == "host_epoch_mismatch") co_return ProxyRecoveryStatus{"service_changed"};
  if (code == "resume_storage_unconfirmed") co_return ProxyRecoveryStatus{"storage"};
  if (code == "proxy_recovery_orphan") co_return ProxyRecoveryStatus{"orphan"};
  // Looks at the original error, since FailureCode has folded both of these codes into "unknown".
  if (snapshot.error().IsTracked("tracked_proxy_unavailable") ||
      snapshot.error().IsTracked("method_not_found")) {
    co_return ProxyRecoveryStatus{"unsupported"};
  }
  co_return ProxyRecoveryStatus{"unknown"};
}

}  // namespace vantora::ui::console
