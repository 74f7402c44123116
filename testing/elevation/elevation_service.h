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
// dropped at once, so no account can hold an instance; the signed-in user has `request_limit` to
// send its request. The pipe has kServiceInstances instances, each serving one caller at a time,
// so callers that connect and close in a loop leave instances free; a script runs for one caller
// at a time.
// Every request of the signed-in user gets one line in the log: what was run, or why it was
// refused. Callers refused before their request is read are logged through a RefusalLog, so a
// flood of them writes a bounded number of lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

// The pipe's instances, each serving one caller at a time.
inline constexpr uint32_t kServiceInstances = 8;
// Refused callers logged in full in each interval; the others of the interval are counted, and
// the count is logged once the interval is over.
inline constexpr size_t kRefusalLinesPerInterval = 3;
inline constexpr std::chrono::seconds kRefusalLogInterval{10};

// The log of callers refused before their request is read. An interval starts with the first
// refusal after the last one ended; its first `lines` refusals are written in full, the rest only
// counted, and the count is written with the first refusal after the interval (or by Flush).
// Each interval writes at most `lines` + 1 lines. Safe to call from several threads.
class RefusalLog {
 public:
  RefusalLog(Clock& clock, std::function<void(const std::string&)> log,
             size_t lines = kRefusalLinesPerInterval,
             std::chrono::milliseconds interval = kRefusalLogInterval);
  void Refused(const std::string& line);
  // Writes the count of the refusals not yet written, if any.
  void Flush();

 private:
  void FlushLocked();

  Clock& clock_;
  std::function<void(const std::string&)> log_;
  const size_t lines_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::optional<SteadyTime> started_;  // the current interval's start
  size_t written_ = 0;                 // in full, in the current interval
  size_t counted_ = 0;                 // only counted, in the current interval
};

// Whether `peer` may ask at all: its own account, signed in to the session its process runs in
// (`session_user`), and a user of this machine other than root. Its uid, or the refusal (code 5).
Result<uid_t> AdmitCaller(const platform::PipePeerInfo& peer,
                          const Result<platform::Sid>& session_user);

// The program a request from an admitted caller (`uid`, from AdmitCaller) may have run elevated,
// or the refusal (code 5, its reason in the text).
Result<platform::ElevatedProgram> AdmitRequest(const ServiceOptions& options, uid_t uid,
                                               std::string_view request_line);

// Serves the machine's elevation pipe on kServiceInstances instances until `ctx` ends, refused
// callers logged through a RefusalLog on the context's clock. `ready` is called once every
// instance exists; `log` gets one line per request (called from one thread at a time).
Status Serve(const Context& ctx, const ServiceOptions& options,
             const std::function<void()>& ready, const std::function<void(const std::string&)>& log);

}  // namespace vantora::testing::elevation
