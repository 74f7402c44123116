// The entry points of the protected deployment that lead to the launch pipe, the protected child,
// the stop request and the child's own entry. Each runs its own checks (the protected context
// rule, the child's argument parse) and then tests the deployment switch: while the switch is
// set it returns its package error at once and does nothing else — no handle, file, thread or
// state is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/launch_names.h"
#include "client/runtime/protected/launch_pipe.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kChildEntryVerb = "--protected-service-host-launch";
inline constexpr std::string_view kLaunchPipeFlag = "--protected-launch-pipe";
inline constexpr std::string_view kParentHandleFlag = "--protected-parent-handle";
inline constexpr std::string_view kChildEntryRetained = "protected_child_entry_retirement_unconfirmed";

struct ChildArguments {
  std::string pipe;
  uint64_t parent_handle = 0;
};

// The child's arguments from the verb on: exactly the verb, the pipe flag, a v1 launch pipe
// name, the parent handle flag and the inherited handle in plain decimal (not 0, no sign, no
// leading zero). Nothing when any item is off.
std::optional<ChildArguments> ParseWindowsV1ChildArguments(std::span<const std::string> args);

// The child's entry, given the process arguments from the verb on. A parse failure and the set
// switch both give ErrProtectedChildBootstrap. Behind the switch the runner comes from the
// protected service assembly (PrepareWindowsV1ServiceChildBootstrapBound).
Status RunWindowsV1ChildEntry(std::span<const std::string> args);

class ProtectedChildBootstrap;
class ProtectedChildHandoff;

// Makes the child's runner over the dialled handoff, with the pinned parent's check as its
// authority and the stop binding's Bind for its proof.
using ChildRunnerMaker = std::function<Result<std::shared_ptr<ProtectedChildBootstrap>>(
    std::shared_ptr<ProtectedChildHandoff> handoff, std::function<Status(const Context&)> authority,
    std::function<Status(const Context&, std::string_view token, std::string_view epoch)> bind)>;

// The entry with the runner from `make`. After the parse and the switch: the process runs as
// LocalSystem, the parent handle is an inherited process handle and pins the parent, the launch
// pipe is dialled, the stop watcher and the parent watcher (every 200 ms) run beside the runner,
// and everything is given back unless a clean-up could not be confirmed
// ("protected_child_entry_retirement_unconfirmed").
Status RunWindowsV1ChildEntryWith(std::span<const std::string> args, const ChildRunnerMaker& make);

class ProtectedChild;

// The service's launch pipe: the protected context rule, then the switch (ErrProtectedPipe);
// behind it, a fresh v1 name created with the LocalSystem-only descriptor by a process that runs
// as LocalSystem.
Result<std::unique_ptr<ProtectedLaunchListener>> PrepareServiceProtectedLaunchPipe(
    const Context& ctx);

// The service's protected child: the protected context rule, then the switch
// (ErrProtectedChild); behind it `vantora-core.exe` of the install folder started suspended in a
// job of its own with the child verb and `pipe`, its image proven with `trust` and `digest`, its
// environment built from the known folders.
Result<std::shared_ptr<ProtectedChild>> PrepareServiceProtectedChild(
    const Context& ctx, std::string_view pipe,
    std::function<Status(const Context&, const std::filesystem::path&)> trust,
    const Bytes32& digest);

// The parent's stop request to its child. The token copy is wiped on every way out; while the
// switch is set nothing is transferred and the answer is ErrWindowsV1Stop. Behind it the request
// runs with the owner LocalSystem and closes what it made.
Status RequestWindowsV1ServiceParentStop(const Context& ctx, std::string_view launch_pipe,
                                         std::shared_ptr<ProtectedLaunchPeer> peer, Bytes32 token,
                                         std::string_view epoch);

}  // namespace vantora::protecteddeploy
