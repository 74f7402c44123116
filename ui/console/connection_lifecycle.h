// The console's one path for changing the proxy: a start (plain, or connect with the egress
// check), a stop and the release of a closed recovery record, one at a time. A stop may be asked
// while a start runs and then waits for it; after a stop that was not confirmed, or a start whose
// outcome is unknown, every new start is refused until a confirmed stop or release clears it.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "ui/console/host_control.h"

namespace vantora::ui::console {

class ConnectionLifecycle {
 public:
  explicit ConnectionLifecycle(std::shared_ptr<HostControl> control);

  // Fails only when the control's start fails (after marking the block).
  Task<HostStatus> start(const QString& profile, bool connect);
  Task<HostStatus> stop();
  Task<HostStatus> releaseClosedRecoveryRecord();

  bool stopPending() const { return pending_stop_.has_value(); }
  bool blocked() const { return blocked_; }
  bool canStart() const;
  bool canCheckHealth() const;
  const std::shared_ptr<HostControl>& control() const { return control_; }

 private:
  Task<HostStatus> StartSteps(Task<HostStatus> started);
  Task<HostStatus> StopSteps(std::optional<Task<HostStatus>> start);
  Task<HostStatus> ReleaseSteps(ProxyClosureReleaseControl* release);
  bool Busy() const;

  std::shared_ptr<HostControl> control_;
  std::optional<Task<HostStatus>> pending_start_;
  std::optional<Task<HostStatus>> pending_stop_;
  std::optional<Task<HostStatus>> pending_release_;
  bool blocked_ = false;
  bool start_uncertain_ = false;
};

}  // namespace vantora::ui::console
