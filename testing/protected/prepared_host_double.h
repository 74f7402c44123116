// A protected bootstrap over doubles, for the tests of the child's side: an owner that stays held
// until closed, a prepared host that answers one epoch for the token it was prepared with and
// serves until it is closed, the seven dependencies around them, and the child entry's runner
// maker over such dependencies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/protected/assembly.h"
#include "client/runtime/protected/bootstrap.h"
#include "client/runtime/protected/child_bootstrap.h"
#include "client/runtime/protected/entries.h"

namespace vantora::protecteddeploy::testing {

struct HeldOwner : ProtectedBootstrapOwner {
  Status Close() override {
    held = false;
    return OkStatus();
  }
  bool Held() override { return held; }
  std::atomic<bool> held = true;
};

struct PreparedHost : ProtectedIdentityHost {
  Status Close(const Context&) override {
    closed.Fire();
    return OkStatus();
  }
  Status Serve() override {
    serving.Fire();
    if (serve_returns_at_once) return OkStatus();
    closed.Wait();
    return OkStatus();
  }
  Result<std::string> PreparedIdentity(const Context&, std::string_view token) override {
    if (token != prepared_for) return Error("other token");
    return std::string(32, 'e');
  }
  std::string prepared_for;
  bool serve_returns_at_once = false;
  DoneSignal serving;
  DoneSignal closed;
};

// The dependencies of one bootstrap for `token`; `prepare_fails` makes preparation give no host.
struct BootstrapDoubles {
  std::shared_ptr<HeldOwner> owner = std::make_shared<HeldOwner>();
  std::shared_ptr<PreparedHost> host = std::make_shared<PreparedHost>();
  std::atomic<int> published = 0;
  std::atomic<int> revoked = 0;
  bool prepare_fails = false;

  ~BootstrapDoubles() { host->closed.Fire(); }

  std::shared_ptr<const ProtectedBootstrapDependencies> Deps(std::string_view token) {
    auto d = std::make_shared<ProtectedBootstrapDependencies>();
    auto ok = [](const Context&) { return OkStatus(); };
    d->authorize = ok;
    d->configuration = ok;
    d->acquire_owner = [o = owner](const Context&) {
      return ProtectedAcquired<ProtectedBootstrapOwner>{o, OkStatus()};
    };
    d->verify_baseline = [](const Context&, ProtectedBootstrapOwner&) { return OkStatus(); };
    host->prepared_for = token;
    d->prepare = [this](const Context&, ProtectedBootstrapOwner&) {
      if (prepare_fails) return ProtectedAcquired<ProtectedBootstrapHost>{nullptr, OkStatus()};
      return ProtectedAcquired<ProtectedBootstrapHost>{host, OkStatus()};
    };
    d->publish_token = [this](const Context&) {
      ++published;
      return OkStatus();
    };
    d->revoke_token = [this](const Context&) {
      ++revoked;
      return OkStatus();
    };
    return d;
  }
};

using DepsForToken = std::function<Result<std::shared_ptr<const ProtectedBootstrapDependencies>>(
    const Context&, std::string_view token)>;

// The child entry's runner maker over `deps_for`: the factory proves the parent first, and the
// proof binds the stop binding (counted in `proofs` when given).
inline ChildRunnerMaker DoublesRunnerMaker(DepsForToken deps_for,
                                           std::atomic<int>* proofs = nullptr) {
  return [deps_for, proofs](
             std::shared_ptr<ProtectedChildHandoff> handoff,
             std::function<Status(const Context&)> authority,
             std::function<Status(const Context&, std::string_view, std::string_view)> bind) {
    return ProtectedChildBootstrap::Prepare(
        handoff,
        [deps_for, authority](const Context& ctx, std::string_view token)
            -> Result<std::shared_ptr<const ProtectedBootstrapDependencies>> {
          if (!authority(ctx)) return Error("parent gone");
          return deps_for(ctx, token);
        },
        [proofs, bind](const Context& ctx, std::string_view token, std::string_view epoch,
                       ProtectedBootstrapOwner&, ProtectedBootstrapHost&) {
          if (proofs) ++*proofs;
          return bind(ctx, token, epoch);
        });
  };
}

}  // namespace vantora::protecteddeploy::testing
