// The service loop of the installed protected parent: reports the service's state to the Service
// Control Manager, starts and confirms the protected child, re-checks it every second and on each
// interrogation, and finishes it on Stop or Shutdown (or when anything fails). Every way into the
// stopped state passes through the parent's Finish, except a start-pending status that could not
// be reported, where nothing was started.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/scm/service_control.h"

namespace vantora::protecteddeploy {

// The three operations the loop drives, and whether the parent reached its retirement.
class WindowsV1ParentControl {
 public:
  virtual ~WindowsV1ParentControl() = default;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status VerifyReady(const Context& ctx) = 0;
  virtual Status Finish(const Context& ctx, bool stop_requested) = 0;
  virtual bool Retired() = 0;
};

// Runs the loop on the calling thread. Returns (service-specific, exit code); the flag is always
// false and the code is 0 only when a requested stop was reported as stop pending and finished
// cleanly, and stopped was reported. Each status is given up after 5 s; one that is not delivered
// fails its step (start pending: the run ends with nothing started). The readiness check runs on a
// 1 s ticker of its own, whatever requests arrive meanwhile. A parent that did not retire stays
// referenced for the rest of the process. The stopping marker goes to the service data folder
// under the ProgramData known folder.
std::pair<bool, uint32_t> RunWindowsV1ParentSCM(const Context& ctx,
                                                std::shared_ptr<WindowsV1ParentControl> parent,
                                                platform::ServiceRequestQueue& requests,
                                                platform::ServiceStatusReporter* status);

}  // namespace vantora::protecteddeploy
