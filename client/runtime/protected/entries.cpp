/*
 * Holds the entry points of the protected deployment: the child process entry, and the calls that
 * prepare the launch pipe, create the child and request a stop of the parent. They test the
 * deployment switch before their real work, and each answers with one package error for its early
 * refusals. The child entry parses its arguments, pins the parent process, connects to the launch
 * pipe and builds a handoff. It then runs the bootstrap beside two watcher threads, and a shared
 * life context ends all three together.
 */
#include "client/runtime/protected/entries.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/protected/child_bootstrap.h"
#include "client/runtime/protected/child_process.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/launch_frame.h"
#include "client/runtime/protected/service_assembly.h"
#include "client/runtime/protected/stop_channel.h"

namespace vantora::protecteddeploy {
namespace {

// An unsigned 64-bit number written exactly as it formats back: no sign, no leading zero.
std::optional<uint64_t> PlainDecimal(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" stops before the end of the text, and 18446744073709551616 is one above the largest
  // value and reports a range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars accepts leading zeros, so "007" reads as 7 and is refused here because it formats
  // back as "7".
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

// Covers pinning the parent and dialling the pipe. The bootstrap itself runs under the life
// context, which has no time limit.
constexpr auto kChildStartupBudget = std::chrono::seconds(90);
// A parent that fails its check is noticed after about this long, plus the time of the check
// itself.
constexpr auto kParentWatchPeriod = std::chrono::milliseconds(200);
constexpr auto kChildCleanupBudget = std::chrono::seconds(5);

}  // namespace

std::optional<ChildArguments> ParseWindowsV1ChildArguments(std::span<const std::string> args) {
  if (args.size() != 5) return std::nullopt;
  // The order is fixed: verb, pipe flag, pipe name, handle flag, handle number. Nothing is
  // optional and other orders are refused.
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
  return RunWindowsV1ChildEntryWith(
      args, [](std::shared_ptr<ProtectedChildHandoff> handoff,
               std::function<Status(const Context&)> authority,
               std::function<Status(const Context&, std::string_view, std::string_view)> bind) {
        return PrepareWindowsV1ServiceChildBootstrapBound(std::move(handoff), std::move(authority),
                                                          std::move(bind));
      });
}

namespace {

// The entry behind the parse and the switch; `stage` is the stage reached.
Status RunChildEntry(const ChildArguments* parsed, const ChildRunnerMaker& make,
                     std::string_view& stage) {
  // Set before each group of steps, so on failure it names the group that was running. The values
  // are string literals, so the view stays valid for the caller after this function returns.
  stage = "child_identity";
  ScopedContext startup = WithTimeout(Context::Background(), kChildStartupBudget);
  if (!RunsAsLocalSystem()) return ErrProtectedChildBootstrap;
  stage = "child_parent_handle";
  // The one inherited handle names the parent; it is owned by the
  // pin from here on, so it is closed with the peer whatever happens.
  if (parsed->parent_handle > std::numeric_limits<std::uintptr_t>::max()) {
    return ErrProtectedChildBootstrap;
  }
  const platform::HandleRef handle =
      platform::HandleFromToken(static_cast<std::uintptr_t>(parsed->parent_handle));
  if (!handle.valid()) return ErrProtectedChildBootstrap;
  Result<bool> inheritable = platform::HandleInheritable(handle);
  // A handle received by inheritance still carries the inheritable mark, so one without it did not
  // reach this process that way.
  if (!inheritable || !*inheritable) return ErrProtectedChildBootstrap;
  Result<platform::ProcessHandle> parent = platform::AdoptInheritedProcess(handle);
  if (!parent) return ErrProtectedChildBootstrap;
  Result<std::shared_ptr<ProtectedLaunchPeer>> peer =
      ProtectedLaunchPeer::PinProcess(startup.ctx, std::move(*parent));
  if (!peer) return ErrProtectedChildBootstrap;
  stage = "child_launch_pipe";
  Result<std::shared_ptr<ProtectedLaunchConn>> conn =
      DialProtectedLaunchPipe(startup.ctx, parsed->pipe, kLaunchPipeOwner, *peer);
  if (!conn) return ErrProtectedChildBootstrap;
  // The callback captures its own shared pointer to the connection, so the connection lives as
  // long as the callback does.
  Result<std::unique_ptr<ProtectedChildHandoff>> made =
      ProtectedChildHandoff::Make(*conn, [c = *conn](const Context& ctx) { return c->Peer(ctx); });
  if (!made) {
    IgnoreError((*conn)->Close());
    return ErrProtectedChildBootstrap;
  }
  std::shared_ptr<ProtectedChildHandoff> handoff = std::move(*made);

  // The watchers and the runner meet only through the life context.
  ScopedContext life = WithCancel(Context::Background());
  auto binding = std::make_shared<WindowsV1StopBinding>();
  Status stop_result = OkStatus();
  // Both threads use locals of this function by reference, so they must be joined before it
  // returns. stop_result is written in this thread and may be read here only after the join.
  std::thread stop_watcher([&] {
    stop_result = WatchWindowsV1Stop(life.ctx, parsed->pipe, kLaunchPipeOwner, *peer, *binding,
                                     [&] { life.cancel.Cancel(); });
    // A failed stop watcher ends the run as well, so the service does not go on without a way to
    // be stopped.
    if (!stop_result) life.cancel.Cancel();
  });
  std::thread parent_watcher([&] {
    while (SleepFor(life.ctx, kParentWatchPeriod)) {
      if (!(*peer)->Verify(life.ctx)) life.cancel.Cancel();
    }
  });
  stage = "child_bootstrap";
  bool retained = false;
  // The lambda keeps an early return inside this step, so the cancel and the joins below still
  // happen. Leaving the function with a joinable thread would terminate the process.
  Status ran = [&]() -> Status {
    Result<std::shared_ptr<ProtectedChildBootstrap>> runner = make(
        handoff, [p = *peer](const Context& ctx) { return p->Verify(ctx); },
        [binding](const Context& ctx, std::string_view token, std::string_view epoch) {
          return binding->Bind(ctx, token, epoch);
        });
    if (!runner || !*runner) return ErrProtectedChildBootstrap;
    Status result = (*runner)->Run(life.ctx);
    // Read before the lambda returns, because its own reference to the runner ends there.
    retained = (*runner)->Retained();
    return result;
  }();
  // Must come before the joins. After a normal end of the run nothing else may have cancelled the
  // context, and the parent watcher would keep looping.
  life.cancel.Cancel();
  parent_watcher.join();
  stop_watcher.join();
  std::vector<Error> failures;
  // The runner's error goes first and the stop watcher's second, and both are kept.
  if (!ran) failures.push_back(ran.error());
  if (!stop_result) failures.push_back(stop_result.error());
  // A retained failure, not a refusal that reads the same.
  if (!ran && retained) {
    // What the runner could not retire stays as it is, with the parent pinned.
    RetainForProcess(
        std::make_shared<
            std::tuple<std::shared_ptr<ProtectedLaunchPeer>, std::shared_ptr<WindowsV1StopBinding>,
                       std::shared_ptr<ProtectedChildHandoff>>>(*peer, binding, handoff));
    return Error::WithCause(std::string(kChildEntryRetained), std::string(kChildEntryRetained),
                            Error::Join(std::move(failures)));
  }
  binding->Clear();
  // The life context is already cancelled here, so the cleanup gets a fresh one with its own five
  // seconds.
  ScopedContext abandon = WithTimeout(Context::Background(), kChildCleanupBudget);
  // A failed cleanup is added to the list, so it turns an otherwise successful run into a failure.
  if (Status a = handoff->Abandon(abandon.ctx); !a) failures.push_back(a.error());
  // Drops this function's share of the peer after the handoff is finished. Other holders keep it
  // alive until they let go.
  peer->reset();
  if (failures.empty()) return OkStatus();
  // A single failure is returned as it is, so its own text is not wrapped in a joined error.
  return failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
}

}  // namespace

Status RunWindowsV1ChildEntryWith(std::span<const std::string> args, const ChildRunnerMaker& make) {
  std::optional<ChildArguments> parsed = ParseWindowsV1ChildArguments(args);
  // Bad arguments and the switch give the same error and leave no trace entry, because both return
  // before a stage is set.
  if (!parsed) return ErrProtectedChildBootstrap;
  if (DeploymentSwitchSet()) return ErrProtectedChildBootstrap;
  std::string_view stage;
  Status result = RunChildEntry(&*parsed, make, stage);
  // From the identity check on, a failed entry leaves the stage it reached in the service's
  // start-up log.
  if (!result) TraceWindowsV1ServiceFailure(stage);
  return result;
}

Result<std::unique_ptr<ProtectedLaunchListener>> PrepareServiceProtectedLaunchPipe(
    const Context& ctx) {
  // The checks that need nothing from the system come first, so a refused call creates no pipe.
  if (!ProtectedPipeContext(ctx)) return ErrProtectedPipe;
  if (DeploymentSwitchSet()) return ErrProtectedPipe;
  if (!RunsAsLocalSystem()) return ErrProtectedPipe;
  Result<std::string> name = ProtectedPipeName(/*fixture=*/false);
  if (!name) return ErrProtectedPipe;
  return ProtectedLaunchListener::Create(ctx, *name, kLaunchPipeOwner, kLaunchPipeSddl);
}

Result<std::shared_ptr<ProtectedChild>> PrepareServiceProtectedChild(
    const Context& ctx, std::string_view pipe,
    std::function<Status(const Context&, const std::filesystem::path&)> trust,
    const Bytes32& digest) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedChild;
  if (DeploymentSwitchSet()) return ErrProtectedChild;
  // The three folders are looked up before the spec is built, and one failed lookup refuses the
  // whole call.
  Result<std::filesystem::path> files =
      platform::KnownFolder(platform::KnownFolderId::kProgramFiles);
  Result<std::filesystem::path> data = platform::KnownFolder(platform::KnownFolderId::kProgramData);
  Result<std::filesystem::path> windows = platform::KnownFolder(platform::KnownFolderId::kWindows);
  if (!files || !data || !windows) return ErrProtectedChild;
  ProtectedChildSpec spec;
  // The image path comes from the system's program folder and fixed names, so the caller chooses
  // the pipe, trust check and digest but not the program.
  spec.image = *files / "Vantora" / "vantora-core.exe";
  spec.owner = std::string(kLaunchPipeOwner);
  // These are the first three of the five arguments that ParseWindowsV1ChildArguments expects. The
  // parent handle pair is not set here.
  spec.args = {std::string(kChildEntryVerb), std::string(kLaunchPipeFlag), std::string(pipe)};
  spec.digest = digest;
  spec.trust = std::move(trust);
  Result<std::unique_ptr<ProtectedChild>> child =
      ProtectedChild::Create(ctx, std::move(spec), {*data, *files, *windows});
  if (!child) return ErrProtectedChild;
  return std::shared_ptr<ProtectedChild>(std::move(*child));
}

Status RequestWindowsV1ServiceParentStop(const Context& ctx, std::string_view launch_pipe,
                                         std::shared_ptr<ProtectedLaunchPeer> peer, Bytes32 token,
                                         std::string_view epoch) {
  // Stands before the switch test so that the early return is covered too. The token is a by-value
  // parameter, so this concerns the local copy and not the caller's.
  WipeOnExit wipe(token);
  if (DeploymentSwitchSet()) return ErrWindowsV1Stop;
  WindowsV1StopTransfer transfer;
  Status requested = RequestWindowsV1ParentStop(ctx, launch_pipe, kLaunchPipeOwner, std::move(peer),
                                                token, epoch, transfer);
  if (!requested) {
    // Uses a fresh context because the caller's may be the one that ended. The result of the close
    // is ignored, so the caller sees why the request failed.
    ScopedContext closing = WithTimeout(Context::Background(), std::chrono::seconds(5));
    IgnoreError(transfer.Close(closing.ctx));
  }
  return requested;
}

}  // namespace vantora::protecteddeploy
