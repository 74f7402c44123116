// The emulated machine's elevation service for developer runs and tests (never part of the
// product): a root process that serves the machine's elevation pipe
// (client/runtime/platform/elevation/elevation_service.h) so that an account other than root can
// have the installer's elevated script run as administrator, as the system's consent prompt
// allows on Windows. It runs that one script and nothing else a caller names:
//   - the caller must be the user signed in to the session its process runs in (the machine's
//     sessions table), as only that user sees the prompt; the account comes from the pipe's peer
//     credentials, never from the request;
//   - the program must be Windows PowerShell of the machine's system folder, whose folders only
//     root can change, with exactly the launcher's switches and an encoded command;
//   - the command must be the installer's elevated script with this build's publisher pin
//     (`elevated_script`), with only its payload in place of the marker; the payload must name
//     an installer (an absolute, normal path) that is a file of the caller's own, in folders
//     that only root or the caller can change, and its SHA-256;
//   - the prompt is answered from the machine's dialogs.json, as for root's own elevation.
// Who asks is decided before anything is read: any other caller is answered with the refusal and
// dropped at once, so no account can hold the pipe's one instance; the signed-in user has
// `request_limit` to send its request.
// Every request gets one line in the log: what was run, or why it was refused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/elevation/elevated_run.h"
#include "client/runtime/platform/pipe/pipe_peer.h"

namespace vantora::testing::elevation {

struct ServiceOptions {
  // The one script run elevated, with `payload_marker` where the payload goes.
  std::string elevated_script;
  std::string payload_marker;
  // How long the signed-in user's connection may take to send its whole request.
  std::chrono::milliseconds request_limit = std::chrono::seconds(10);
};

// Whether `peer` may ask at all: its own account, signed in to the session its process runs in
// (`session_user`), and a user of this machine other than root. Its uid, or the refusal (code 5).
Result<uid_t> AdmitCaller(const platform::PipePeerInfo& peer,
                          const Result<platform::Sid>& session_user);

// The program a request from an admitted caller (`uid`, from AdmitCaller) may have run elevated,
// or the refusal (code 5, its reason in the text).
Result<platform::ElevatedProgram> AdmitRequest(const ServiceOptions& options, uid_t uid,
                                               std::string_view request_line);

// Serves the machine's elevation pipe, one request at a time, until `ctx` ends. `ready` is called
// once the pipe exists; `log` gets one line per request.
Status Serve(const Context& ctx, const ServiceOptions& options,
             const std::function<void()>& ready, const std::function<void(const std::string&)>& log);

}  // namespace vantora::testing::elevation
