/*
 * Lets one start, stop or release at a time change the proxy through a single host control. Each
 * operation tests the pending slots, runs its steps as a coroutine and keeps a task in a slot
 * until it ends, while `blocked_` and `start_uncertain_` outlast the tasks and carry doubt over to
 * later calls. The coroutines and slot callbacks use the object's members, so it must outlive the
 * operations under way.
 */
#include "ui/console/connection_lifecycle.h"

namespace vantora::ui::console {
namespace {

// Empties a slot when its task ends, if the slot still holds that task.
void ClearWhenDone(std::optional<Task<HostStatus>>& slot, const Task<HostStatus>& task) {
  // The slot is held by reference. The comparison keeps a late callback from emptying a slot that
  // already holds a newer task.
  task.Then([&slot, task](const Outcome<HostStatus>&) {
    if (slot && *slot == task) slot.reset();
  });
}

Task<HostStatus> Refused(std::string code) { return Task<HostStatus>::Ready(HostStatus::Failed(code)); }

}  // namespace

ConnectionLifecycle::ConnectionLifecycle(std::shared_ptr<HostControl> control)
    : control_(std::move(control)) {}

bool ConnectionLifecycle::Busy() const {
  return pending_start_ || pending_stop_ || pending_release_ || blocked_;
}

bool ConnectionLifecycle::canStart() const {
  if (Busy()) return false;
  // A control without this interface has no say, and a start is then allowed.
  if (auto* admission = dynamic_cast<const ConnectionAdmissionControl*>(control_.get())) {
    return admission->canStart();
  }
  return true;
}

bool ConnectionLifecycle::canCheckHealth() const {
  if (Busy()) return false;
  if (auto* health = dynamic_cast<const ConnectionHealthControl*>(control_.get())) {
    return health->canCheckHealth();
  }
  return canStart();
}

Task<HostStatus> ConnectionLifecycle::start(const QString& profile, bool connect) {
  if (!canStart()) return Refused("connection_operation_blocked");
  Task<HostStatus> started =
      connect ? control_->connectProfile(profile) : control_->startProfile(profile);
  // Holds the control's own task, not the coroutine's, because StartSteps compares the slot with
  // `started` and a stop waits on it.
  pending_start_ = started;
  return StartSteps(started);
}

Task<HostStatus> ConnectionLifecycle::StartSteps(Task<HostStatus> started) {
  Outcome<HostStatus> result = co_await Catch(started);
  if (pending_start_ && *pending_start_ == started) pending_start_.reset();
  if (!result) {
    // No reply means the proxy may or may not be up. `blocked_` refuses new starts, and
    // `start_uncertain_` keeps a later "idle" from lifting that.
    start_uncertain_ = true;
    blocked_ = true;
    co_return std::unexpected(result.error());
  }
  // Overrides even a successful reply, since the waiting stop is about to undo it.
  if (stopPending()) co_return HostStatus::Failed("stop_requested");
  co_return *result;
}

Task<HostStatus> ConnectionLifecycle::stop() {
  if (pending_release_) return Refused("connection_operation_blocked");
  if (pending_stop_) return *pending_stop_;
  // Set before StopSteps, which clears it on confirmation; set afterwards, it would undo the
  // result of a stop that ended at once.
  blocked_ = true;
  Task<HostStatus> stopping = StopSteps(pending_start_);
  if (stopping.done()) return stopping;
  pending_stop_ = stopping;
  ClearWhenDone(pending_stop_, stopping);
  return stopping;
}

Task<HostStatus> ConnectionLifecycle::StopSteps(std::optional<Task<HostStatus>> start) {
  if (start) co_await Catch(*start);  // its result and its failure are the start's caller's
  auto* verified = dynamic_cast<VerifiedStopHostControl*>(control_.get());
  if (verified == nullptr) co_return HostStatus::Failed("stop_unconfirmed");
  Outcome<HostStatus> reply = co_await Catch(verified->stopAndVerify());
  if (!reply) co_return HostStatus::Failed("stop_unconfirmed");
  if (!reply->ok) co_return *reply;
  // An accepted stop is not enough: a reply of "stopping" leaves the block in place.
  if (!reply->HasState("idle")) co_return HostStatus::Failed("stop_unconfirmed");
  if (start_uncertain_) co_return HostStatus::Failed("start_reply_unconfirmed");
  blocked_ = false;
  co_return HostStatus::Succeeded("idle");
}

Task<HostStatus> ConnectionLifecycle::releaseClosedRecoveryRecord() {
  if (pending_release_) return *pending_release_;
  auto* release = dynamic_cast<ProxyClosureReleaseControl*>(control_.get());
  if (pending_start_ || pending_stop_ || release == nullptr) {
    return Refused("connection_operation_blocked");
  }
  Task<HostStatus> releasing = ReleaseSteps(release);
  if (releasing.done()) return releasing;
  pending_release_ = releasing;
  ClearWhenDone(pending_release_, releasing);
  return releasing;
}

Task<HostStatus> ConnectionLifecycle::ReleaseSteps(ProxyClosureReleaseControl* release) {
  Outcome<HostStatus> reply = co_await Catch(release->releaseClosedRecoveryRecord());
  if (!reply) co_return HostStatus::Failed("closure_release_unconfirmed");
  if (!reply->ok) co_return *reply;
  auto* admission = dynamic_cast<const ConnectionAdmissionControl*>(control_.get());
  // Needs both the reply and the control's own readiness. It asks the control directly because
  // this class's canStart() is false while the release is pending.
  if (reply->HasState("recovery_record_released") && admission != nullptr &&
      admission->canStart()) {
    blocked_ = false;
    start_uncertain_ = false;
    co_return *reply;
  }
  co_return HostStatus::Failed("closure_release_unconfirmed");
}

}  // namespace vantora::ui::console
