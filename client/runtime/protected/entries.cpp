#include "client/runtime/protected/entries.h"

#include <charconv>

#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/launch_frame.h"
#include "client/runtime/protected/stop_channel.h"

namespace vantora::protecteddeploy {
namespace {

// An unsigned 64-bit number written exactly as it formats back: no sign, no leading zero.
std::optional<uint64_t> PlainDecimal(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

// The calling process runs as LocalSystem.
bool RunsAsLocalSystem() {
  Result<platform::UserToken> token = platform::ProcessToken(platform::CurrentProcessId());
  return token && token->user.ToString() == kLaunchPipeOwner;
}

}  // namespace

std::optional<ChildArguments> ParseWindowsV1ChildArguments(std::span<const std::string> args) {
  if (args.size() != 5) return std::nullopt;
  if (args[0] != kChildEntryVerb || args[1] != kLaunchPipeFlag || args[3] != kParentHandleFlag) {
    return std::nullopt;
  }
  if (!args[2].starts_with(kLaunchPipePrefix) || !ValidProtectedPipeName(args[2])) {
    return std::nullopt;
  }
  std::optional<uint64_t> handle = PlainDecimal(args[4]);
  if (!handle || *handle == 0) return std::nullopt;
  return ChildArguments{args[2], *handle};
}

Status RunWindowsV1ChildEntry(std::span<const std::string> args) {
  if (!ParseWindowsV1ChildArguments(args)) return ErrProtectedChildBootstrap;
  if (DeploymentSwitchSet()) return ErrProtectedChildBootstrap;
  // The child's bootstrap behind the switch is not part of this build: refuse rather than
  // pretend to have started a host.
  return ErrProtectedChildBootstrap;
}

Result<std::unique_ptr<ProtectedLaunchListener>> PrepareServiceProtectedLaunchPipe(
    const Context& ctx) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedPipe;
  if (DeploymentSwitchSet()) return ErrProtectedPipe;
  if (!RunsAsLocalSystem()) return ErrProtectedPipe;
  Result<std::string> name = ProtectedPipeName(/*fixture=*/false);
  if (!name) return ErrProtectedPipe;
  return ProtectedLaunchListener::Create(ctx, *name, kLaunchPipeOwner, kLaunchPipeSddl);
}

Result<std::shared_ptr<ProtectedChildProcess>> PrepareServiceProtectedChild(
    const Context& ctx, std::string_view /*pipe*/, const Bytes32& /*digest*/) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedChild;
  if (DeploymentSwitchSet()) return ErrProtectedChild;
  // The service's child behind the switch is not part of this build.
  return ErrProtectedChild;
}

Status RequestWindowsV1ServiceParentStop(const Context& ctx, std::string_view launch_pipe,
                                         std::shared_ptr<ProtectedLaunchPeer> peer, Bytes32 token,
                                         std::string_view epoch) {
  WipeOnExit wipe(token);
  if (DeploymentSwitchSet()) return ErrWindowsV1Stop;
  WindowsV1StopTransfer transfer;
  Status requested = RequestWindowsV1ParentStop(ctx, launch_pipe, kLaunchPipeOwner, std::move(peer),
                                                token, epoch, transfer);
  if (!requested) {
    ScopedContext closing = WithTimeout(Context::Background(), std::chrono::seconds(5));
    IgnoreError(transfer.Close(closing.ctx));
  }
  return requested;
}

}  // namespace vantora::protecteddeploy
