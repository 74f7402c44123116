// The protected bootstrap: brings a prepared protected host up and takes it down again under one
// context, in a fixed order of stages that re-prove authority, the sealed configuration, the
// network owner and the firewall baseline between the steps that change something, then serves
// until the context ends and undoes what it acquired (token, host, serving task, baseline proof,
// owner). The network owner is let go only when every other retirement step was confirmed;
// otherwise it stays held for the rest of the process and the failure says why.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::protecteddeploy {

inline const Error ErrProtectedBootstrapCallback{"protected_tun_bootstrap_callback_failed"};
inline const Error ErrProtectedCleanup{"protected_tun_cleanup_unconfirmed"};

// "protected_tun_bootstrap_<stage>_unconfirmed".
Error ProtectedBootstrapStageError(std::string_view stage);

// The machine-wide network owner the bootstrap acquires.
class ProtectedBootstrapOwner {
 public:
  virtual ~ProtectedBootstrapOwner() = default;
  virtual Status Close() = 0;
  // True while the owner is still held.
  virtual bool Held() = 0;
};

// The host the bootstrap brings up: Serve blocks while it serves, Close ends it.
class ProtectedBootstrapHost {
 public:
  virtual ~ProtectedBootstrapHost() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status Serve() = 0;
};

// An owner or host that may come back together with an error; either is kept for the clean-up.
template <class T>
struct ProtectedAcquired {
  std::shared_ptr<T> value;
  Status status = OkStatus();
};

struct ProtectedBootstrapDependencies {
  std::function<Status(const Context&)> authorize;
  std::function<Status(const Context&)> configuration;
  std::function<ProtectedAcquired<ProtectedBootstrapOwner>(const Context&)> acquire_owner;
  std::function<Status(const Context&, ProtectedBootstrapOwner&)> verify_baseline;
  std::function<ProtectedAcquired<ProtectedBootstrapHost>(const Context&, ProtectedBootstrapOwner&)>
      prepare;
  std::function<Status(const Context&)> publish_token;
  std::function<Status(const Context&)> revoke_token;
};

// Runs once the token is published, with the owner and the host.
using ProtectedLaunchCheckpoint =
    std::function<Status(const Context&, ProtectedBootstrapOwner&, ProtectedBootstrapHost&)>;

// Runs the stages, serves until `ctx` ends, then cleans up. No error only when the context ended
// while serving and every retirement step was confirmed. A stage's own error is never passed on,
// only its stage code; clean-up failures are joined after it. When a retirement step was not
// confirmed, the owner is not closed: it, the host and the dependencies stay referenced for the
// rest of the process.
Status RunProtectedBootstrap(const Context& ctx,
                             std::shared_ptr<const ProtectedBootstrapDependencies> deps,
                             const ProtectedLaunchCheckpoint& checkpoint = nullptr);

// Runs `step`: a missing step or a fault inside it (reported to the fault reporter) gives
// ErrProtectedBootstrapCallback, anything else the step's own result.
Status ProtectedBootstrapCall(const std::function<Status()>& step);

// A clean-up step: no error only when `ctx` has not ended before or after the guarded step and
// the step succeeded; otherwise ErrProtectedCleanup.
Status ProtectedBootstrapCleanupCall(const Context& ctx, const std::function<Status()>& step);

}  // namespace vantora::protecteddeploy
