// The child's side of the protected launch after the pipe is dialled: the runner takes the launch
// token from the parent's first frame, builds the protected host through the staged bootstrap up
// to its launch checkpoint, proves the prepared host to the parent through the handoff, lets the
// bootstrap go on to serve, and returns when the host ends or the child is told to stop. Where a
// clean-up cannot be confirmed it returns a retained failure that keeps what it concerns alive.
// Every refusal is ErrProtectedChildBootstrap.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/bootstrap.h"
#include "client/runtime/protected/launch_frame.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kChildBootstrapRetained = "protected_child_bootstrap_unconfirmed";

class ProtectedChildBootstrap {
 public:
  // The bootstrap's dependencies for the launch token (64 lower-case hexadecimal characters).
  using Factory = std::function<Result<std::shared_ptr<const ProtectedBootstrapDependencies>>(
      const Context&, std::string_view token)>;
  // What the prepared host must prove besides its identity (its token publication, the stop
  // binding).
  using Proof = std::function<Status(const Context&, std::string_view token, std::string_view epoch,
                                     ProtectedBootstrapOwner&, ProtectedBootstrapHost&)>;

  static Result<std::shared_ptr<ProtectedChildBootstrap>> Prepare(
      std::shared_ptr<ProtectedChildHandoff> handoff, Factory factory, Proof proof);

  // Once: the exchange with the parent (the bootstrap started from the token and held at its
  // launch checkpoint until the parent confirmed the epoch), then serving until the host ends or
  // `ctx` ends; `ctx` ending once the handoff is done, before serving began, is a stop as well.
  // A bootstrap that does not finish within 110 s of the stop, or a handoff channel
  // that did not close, gives a retained failure (kChildBootstrapRetained).
  Status Run(const Context& ctx);
  // Whether Run returned a retained failure (its text alone does not tell it from a refusal).
  bool Retained();

  friend std::ostream& operator<<(std::ostream& out, const ProtectedChildBootstrap&) {
    return out << "[protected child bootstrap]";
  }

  struct State;

 private:
  ProtectedChildBootstrap() = default;

  Status RunOnce(const Context& ctx, const std::shared_ptr<State>& s);

  std::mutex mu_;
  bool attempted_ = false;
  bool retained_ = false;
  std::shared_ptr<ProtectedChildHandoff> handoff_;
  Factory factory_;
  Proof proof_;
};

}  // namespace vantora::protecteddeploy
