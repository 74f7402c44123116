// The emulated machine's elevation: root starts the program itself once the prompt is accepted;
// any other account asks the machine's elevation service over its pipe.
#include <nlohmann/json.hpp>
#include <span>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/elevation/elevated_run.h"
#include "client/runtime/platform/elevation/elevation_service.h"
#include "client/runtime/platform/identity/elevation.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/process/spawn.h"

namespace vantora::platform {
namespace {

// The user's answer to the elevation prompt on this machine: dialogs.json {"elevation":
// "accept"}. Anything else, or no answer, declines it.
bool ElevationConsented() {
  Result<nlohmann::json> table = ReadTable(MachinePath("dialogs.json"));
  if (!table || !table->is_object()) return false;
  const auto it = table->find("elevation");
  return it != table->end() && it->is_string() && it->get<std::string>() == "accept";
}

Result<int> StartAsAdministrator(const Context& ctx, const ElevatedProgram& program) {
  if (!ElevationConsented()) {
    return Error::Win(kErrorElevationDeclined, "The operation was canceled by the user.");
  }
  const std::filesystem::path console = MachinePath(std::string(kWindowsFolder)) / "elevated.log";
  SpawnOptions options;
  options.exe = program.program;
  options.argv = {program.program.string()};
  options.argv.insert(options.argv.end(), program.arguments.begin(), program.arguments.end());
  options.stdout_spec = {OutputMode::kAppend, console};
  options.stderr_spec = {OutputMode::kAppend, console};
  Result<Child> child = Spawn(ctx, std::move(options));
  if (!child) return child.error();
  Result<ExitInfo> exit = Wait(*child, ctx);
  if (!exit) return exit.error();
  return exit->exit_code;
}

// The service's pipe, opened once one of its instances is free: every instance busy with other
// callers (231) is asked again until kElevationPipeWait has passed on the context's clock.
Result<PipeClient> OpenElevationPipe(const Context& ctx) {
  const PipeServerCheck service =
      PipeServerCheck::LocalSystem(ImageNamed(std::string(kElevationServiceProgram)));
  ScopedContext waiting = WithTimeout(ctx, kElevationPipeWait);
  for (;;) {
    Result<PipeClient> pipe = OpenPipe(kElevationPipeName, service);
    if (pipe || !pipe.error().HasWinCode(win::kErrorPipeBusy)) return pipe;
    if (!SleepFor(waiting.ctx, kElevationPipeRetry)) return pipe;
  }
}

Result<int> AskElevationService(const Context& ctx, const ElevatedProgram& program) {
  Result<PipeClient> pipe = OpenElevationPipe(ctx);
  if (!pipe) {
    if (pipe.error().HasWinCode(win::kErrorFileNotFound)) {
      return Error::Win(kErrorElevationUnavailable,
                        "This account cannot be given an administrator's rights: the machine runs "
                        "no elevation service.");
    }
    return Error::Context("elevation service", pipe.error());
  }
  // The service may answer (a refusal of the caller) and drop the connection before it reads
  // the request: its answer is still read when the request could not be written.
  Status sent = pipe->Write(ctx, EncodeElevationRequest(program) + "\n");
  Result<std::string> line =
      ReadElevationLine([&](std::span<char> buffer) { return pipe->Read(ctx, buffer); });
  if (!line) return Error::Context("elevation service", sent ? line.error() : sent.error());
  Result<ElevationReply> reply = DecodeElevationReply(*line);
  if (!reply) return Error::Context("elevation service", reply.error());
  if (reply->exit_code) return *reply->exit_code;
  return Error::Win(reply->error, reply->text);
}

}  // namespace

Result<int> RunElevated(const Context& ctx, const ElevatedProgram& program) {
  if (!program.program.is_absolute()) {
    return Error::Win(win::kErrorInvalidParameter,
                      "elevated program must be an absolute path: " + program.program.string());
  }
  if (IsElevated()) return StartAsAdministrator(ctx, program);
  return AskElevationService(ctx, program);
}

}  // namespace vantora::platform
