// The service parent: starts the network host as the protected child, hands it a one-time token
// over the private launch pipe, learns its host epoch, watches it while it serves, stops it over
// the stop channel and retires everything it set up in a fixed order, proving at each step that
// the machine is still in the state the administrator approved. It prints as "[protected
// parent]" only, so no field of it reaches a log.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/child_process.h"
#include "client/runtime/protected/launch_frame.h"
#include "client/runtime/protected/launch_pipe.h"
#include "client/runtime/protected/service_loop.h"
#include "client/runtime/protected/supervisor_retirement.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kParentRetainedFailure =
    "protected_parent_retirement_unconfirmed";

// The checks and actions of the installed machine; every one is required.
struct WindowsV1ParentDependencies {
  std::function<Status(const Context&)> authorize;
  std::function<Status(const Context&)> deployment;
  std::function<Status(const Context&)> baseline;
  std::function<Status(const Context&)> no_publication;
  std::function<Status(const Context&)> retired_network;
  std::function<Status(const Context&)> release_audit;
  std::function<Status(const Context&)> release_deployment;
  std::function<Result<std::shared_ptr<ProtectedLaunchListener>>(const Context&)> pipe;
  std::function<Result<std::shared_ptr<ProtectedChild>>(const Context&, std::string_view pipe)>
      child;
  std::function<Result<std::shared_ptr<ProtectedSupervisorRetirement>>(
      const Context&, ProtectedChild&, std::string_view token, std::string_view epoch)>
      capture;
  std::function<Status(const Context&, std::string_view pipe, std::shared_ptr<ProtectedLaunchPeer>,
                       const Bytes32& token, std::string_view epoch)>
      stop;
};

class WindowsV1Parent : public WindowsV1ParentControl {
 public:
  // Refuses a record in which any function is missing.
  static Result<std::shared_ptr<WindowsV1Parent>> Prepare(WindowsV1ParentDependencies d);
  ~WindowsV1Parent() override;

  // Once: authority, the launch pipe, the suspended child, its pinned peer and resume, the
  // accepted connection, the handoff and its exchange (whose capture step prepares the token
  // retirement), then the pipe closed and the start confirmed. A failure comes back as
  // kParentRetainedFailure over ErrWindowsV1Parent, with what was made kept for Finish.
  Status Start(const Context& ctx) override;
  // After a confirmed start, before Finish: authority, child live, the token witness verified.
  Status VerifyReady(const Context& ctx) override;
  // Once: the child stopped (asked when `stop_requested` and the start was confirmed, else
  // terminated), then everything retired in order. A failed retirement is
  // kParentRetainedFailure; a stop that was not graceful joins ErrWindowsV1Parent with the
  // delivery error even though everything was retired.
  Status Finish(const Context& ctx, bool stop_requested) override;
  bool Retired() override;

  // The stage the last Start reached ("parent_authority" … "parent_exchange").
  std::string StartupStage();

  friend std::ostream& operator<<(std::ostream& out, const WindowsV1Parent&) {
    return out << "[protected parent]";
  }

 private:
  explicit WindowsV1Parent(WindowsV1ParentDependencies d) : d_(std::move(d)) {}
  Status IdentityAuthority(const Context& ctx);
  Status Authority(const Context& ctx);
  Status StartLocked(const Context& ctx);
  Status CaptureStep(const Context& ctx, std::string_view token, std::string_view epoch);
  Status VerifyReadyLocked(const Context& ctx);
  Status Retire(const Context& ctx, bool& graceful, std::optional<Error>& delivery);
  bool ChildLive(const Context& ctx);

  std::mutex mu_;
  WindowsV1ParentDependencies d_;
  std::shared_ptr<ProtectedLaunchListener> pipe_;
  std::string pipe_name_;
  std::shared_ptr<ProtectedChild> child_;
  std::shared_ptr<ProtectedLaunchPeer> peer_;
  std::shared_ptr<ProtectedLaunchConn> conn_;
  std::unique_ptr<ProtectedParentHandoff> handoff_;
  std::shared_ptr<ProtectedSupervisorRetirement> retirement_;
  Bytes32 token_{};
  std::string epoch_;
  std::string stage_;
  bool attempted_ = false;
  bool ready_ = false;
  bool finish_attempted_ = false;
  bool retired_ = false;
};

// The installed parent's no-publication check: the data folder is trusted, holds no `host.token`
// (not even a link of that name), and is still trusted afterwards.
Status WindowsV1NoPublication(const std::filesystem::path& data_folder);

}  // namespace vantora::protecteddeploy
