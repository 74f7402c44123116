#include "testing/elevation/elevation_service.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/elevation/elevation_service.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/systools/installer_scripts.h"

namespace vantora::testing::elevation {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// How long a reply may take to go out: a caller that reads nothing holds the service no longer.
constexpr auto kReplyLimit = 1s;
constexpr size_t kMaxPayloadBytes = 64 * 1024;
// Anyone may connect: the service decides from the peer's credentials.
constexpr char kPipeSecurity[] = "D:P(A;;GA;;;SY)(A;;GA;;;WD)";

Error Refused(std::string why) { return Error::Win(win::kErrorAccessDenied, std::move(why)); }

// Why a folder from `folder` up to "/" could be changed by an account other than root and
// `uid` (a link on the way counts), or nothing when none can.
std::optional<std::string> ForeignChangeableFolder(stdfs::path folder, uid_t uid) {
  for (;;) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return folder.string() + " cannot be read";
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != uid) {
      return folder.string() + " belongs to uid " + std::to_string(st.st_uid);
    }
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && !((st.st_mode & S_ISVTX) != 0 && st.st_uid == 0)) {
      return folder.string() + " may be written by other accounts";
    }
    if (folder == folder.root_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// The launcher's elevated start of the system's Windows PowerShell: that program, from folders
// only root can change.
std::optional<std::string> RefuseProgram(const stdfs::path& program) {
  const stdfs::path shell =
      platform::SystemFolder() / "WindowsPowerShell" / "v1.0" / platform::ExecutableName("powershell.exe");
  if (program != shell) return "the program is not the system's Windows PowerShell";
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || st.st_uid != 0) {
    return "the system's Windows PowerShell is not root's";
  }
  if (std::optional<std::string> why = ForeignChangeableFolder(program.parent_path(), 0)) {
    return "the system folder is not root's alone: " + *why;
  }
  return std::nullopt;
}

// The payload names a file of the caller's own (one name, no link) in folders only root or the
// caller can change, and a digest (which the script itself compares with the staged copy's).
std::optional<std::string> RefusePayload(std::string_view payload_text, uid_t uid) {
  const nlohmann::json payload = nlohmann::json::parse(payload_text, nullptr, false);
  if (!payload.is_object() || payload.size() != 2 || !payload.contains("source") ||
      !payload["source"].is_string() || !payload.contains("sha256") ||
      !payload["sha256"].is_string()) {
    return "the payload is not an installer's path and digest";
  }
  const std::string source_text = payload["source"].get<std::string>();
  const stdfs::path source(source_text);
  if (source_text.find('\0') != std::string::npos || !source.is_absolute() ||
      source.lexically_normal() != source || !source.has_filename()) {
    return "the installer's path is not an absolute, normal path";
  }
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
      st.st_nlink != 1) {
    return "the installer is not a file of the caller's own";
  }
  if (std::optional<std::string> why = ForeignChangeableFolder(source.parent_path(), uid)) {
    return "the installer lies in a folder another account can change: " + *why;
  }
  return std::nullopt;
}

std::string Describe(const platform::PipePeerInfo& peer) {
  return "pid " + std::to_string(peer.pid) + " (" + peer.sid.ToString() + ")";
}

}  // namespace

Result<uid_t> AdmitCaller(const platform::PipePeerInfo& peer,
                          const Result<platform::Sid>& session_user) {
  // Who asks: the peer's own account, signed in to the session its process runs in.
  if (!session_user || *session_user != peer.sid) {
    return Refused("the caller is not the user signed in to its session");
  }
  Result<uid_t> uid = platform::UidForSid(peer.sid);
  if (!uid || *uid == 0) return Refused("the caller is no user of this machine");
  return *uid;
}

Result<platform::ElevatedProgram> AdmitRequest(const ServiceOptions& options, uid_t uid,
                                               std::string_view request_line) {
  Result<platform::ElevatedProgram> request = platform::DecodeElevationRequest(request_line);
  if (!request) return Refused("the request is malformed");
  if (std::optional<std::string> why = RefuseProgram(request->program)) return Refused(*why);
  const std::vector<std::string>& args = request->arguments;
  if (args.size() != 5 || args[0] != "-NoLogo" || args[1] != "-NoProfile" ||
      args[2] != "-NonInteractive" || args[3] != "-EncodedCommand") {
    return Refused("the switches are not the installer launcher's");
  }
  const std::optional<std::string> script = platform::DecodePowerShellText(args[4]);
  if (!script) return Refused("the encoded command does not decode");

  // The installer's elevated script, this build's, with a payload where its marker was.
  const std::string& expected = options.elevated_script;
  const size_t marker = expected.find(options.payload_marker);
  if (options.payload_marker.empty() || marker == std::string::npos ||
      expected.find(options.payload_marker, marker + 1) != std::string::npos) {
    return Refused("the service knows no script to run");
  }
  const std::string_view prefix = std::string_view(expected).substr(0, marker);
  const std::string_view suffix =
      std::string_view(expected).substr(marker + options.payload_marker.size());
  if (script->size() < prefix.size() + suffix.size() || !script->starts_with(prefix) ||
      !script->ends_with(suffix)) {
    return Refused("the command is not the installer's elevated script");
  }
  const std::string_view payload = std::string_view(*script).substr(
      prefix.size(), script->size() - prefix.size() - suffix.size());
  if (payload.size() > kMaxPayloadBytes) {
    return Refused("the command is not the installer's elevated script");
  }
  // The strict decoder takes nothing outside the Base64 alphabet: a payload that decodes cannot
  // leave the quotes it stands in.
  const std::optional<std::string> payload_text = platform::DecodePowerShellText(payload);
  if (!payload_text) return Refused("the payload does not decode");
  if (std::optional<std::string> why = RefusePayload(*payload_text, uid)) return Refused(*why);
  return request;
}

RefusalLog::RefusalLog(Clock& clock, std::function<void(const std::string&)> log, size_t lines,
                       std::chrono::milliseconds interval)
    : clock_(clock), log_(std::move(log)), lines_(lines), interval_(interval) {}

void RefusalLog::Refused(const std::string& line) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.Steady();
  if (started_ && now - *started_ >= interval_) {
    FlushLocked();
    started_.reset();
  }
  if (!started_) {
    started_ = now;
    written_ = 0;
  }
  if (written_ < lines_) {
    ++written_;
    log_(line);
    return;
  }
  ++counted_;
}

void RefusalLog::Flush() {
  std::lock_guard lock(mu_);
  FlushLocked();
}

void RefusalLog::FlushLocked() {
  if (counted_ == 0) return;
  log_("refused " + std::to_string(counted_) +
       " more callers before reading a request (only the first " + std::to_string(lines_) +
       " of each " + std::to_string(interval_.count()) + " ms are written one by one)");
  counted_ = 0;
}

namespace {

// What the instances of one service share.
struct Shared {
  const ServiceOptions& options;
  RefusalLog& refusals;
  const std::function<void(const std::string&)>& log;
  std::mutex& running;  // held while a script runs: one at a time
};

// Serves the callers of one instance, one after the other, until `ctx` ends.
Status ServeInstance(const Context& ctx, platform::PipeInstance& pipe, const Shared& shared) {
  while (!ctx.Done()) {
    if (Status accepted = pipe.Accept(ctx); !accepted) {
      if (ctx.Done()) break;
      // A caller that left before it was served; anything else ends the service.
      if (accepted.error().HasWinCode(win::kErrorNoData)) continue;
      return accepted.error();
    }
    // Who asks, before a byte is read: anyone else is answered and dropped at once.
    Result<platform::PipePeerInfo> peer = pipe.Client();
    if (!peer) {
      shared.refusals.Refused("dropped a connection whose caller cannot be told");
      IgnoreError(pipe.Disconnect());
      continue;
    }
    Result<uint32_t> session = pipe.ClientSessionId();
    const Result<platform::Sid> session_user =
        session ? platform::SessionUserSid(*session) : Result<platform::Sid>(session.error());
    Result<uid_t> caller = AdmitCaller(*peer, session_user);
    platform::ElevationReply reply;
    if (!caller) {
      reply.error = win::kErrorAccessDenied;
      reply.text = "The elevation service refused: " + caller.error().Text();
      shared.refusals.Refused("refused " + Describe(*peer) + ": " + caller.error().Text());
      ScopedContext limited = WithTimeout(ctx, kReplyLimit);
      IgnoreError(pipe.Write(limited.ctx, platform::EncodeElevationReply(reply) + "\n"));
      IgnoreError(pipe.Disconnect());
      continue;
    }
    Result<std::string> line = [&] {
      ScopedContext limited = WithTimeout(ctx, shared.options.request_limit);
      return platform::ReadElevationLine(
          [&](std::span<char> buffer) { return pipe.Read(limited.ctx, buffer); });
    }();
    if (!line) {
      shared.log("dropped a connection of " + Describe(*peer) + " without a whole request");
      IgnoreError(pipe.Disconnect());
      continue;
    }
    Result<platform::ElevatedProgram> admitted = AdmitRequest(shared.options, *caller, *line);
    if (!admitted) {
      reply.error = win::kErrorAccessDenied;
      reply.text = "The elevation service refused: " + admitted.error().Text();
      shared.log("refused " + Describe(*peer) + ": " + admitted.error().Text());
    } else {
      // As root: the prompt answered from the machine's dialogs, then the script, waited for.
      std::lock_guard one_at_a_time(shared.running);
      Result<int> exit = platform::RunElevated(ctx, *admitted);
      if (exit) {
        reply.exit_code = *exit;
        shared.log("ran the installer's elevated script for " + Describe(*peer) +
                   ": exit code " + std::to_string(*exit));
      } else {
        reply.error = exit.error().WinCode().value_or(1);
        reply.text = exit.error().Text();
        shared.log("did not run the installer's elevated script for " + Describe(*peer) + ": " +
                   exit.error().Text());
      }
    }
    {
      ScopedContext limited = WithTimeout(ctx, kReplyLimit);
      IgnoreError(pipe.Write(limited.ctx, platform::EncodeElevationReply(reply) + "\n"));
    }
    IgnoreError(pipe.Disconnect());
  }
  return OkStatus();
}

}  // namespace

Status Serve(const Context& ctx, const ServiceOptions& options, const std::function<void()>& ready,
             const std::function<void(const std::string&)>& log) {
  // The first instance makes the pipe: a socket another account left under the name is
  // replaced.
  std::vector<platform::PipeInstance> instances;
  auto close_all = [&] {
    for (platform::PipeInstance& pipe : instances) pipe.Close();
  };
  for (uint32_t i = 0; i < kServiceInstances; ++i) {
    Result<platform::PipeInstance> pipe = platform::CreatePipeInstance(
        platform::kElevationPipeName, {.security = kPipeSecurity,
                                       .first_instance = i == 0,
                                       .max_instances = kServiceInstances});
    if (!pipe) {
      close_all();
      return pipe.error();
    }
    instances.push_back(std::move(*pipe));
  }
  std::mutex log_mu;
  const std::function<void(const std::string&)> log_line = [&](const std::string& line) {
    std::lock_guard lock(log_mu);
    log(line);
  };
  RefusalLog refusals(ctx.clock(), log_line);
  std::mutex running;
  const Shared shared{options, refusals, log_line, running};
  ready();

  // An instance that fails ends the service.
  ScopedContext serving = WithCancel(ctx);
  std::mutex failed_mu;
  std::optional<Error> failed;
  std::vector<std::thread> threads;
  for (platform::PipeInstance& pipe : instances) {
    threads.emplace_back([&, instance = &pipe] {
      Status served = ServeInstance(serving.ctx, *instance, shared);
      if (served) return;
      {
        std::lock_guard lock(failed_mu);
        if (!failed) failed = served.error();
      }
      serving.cancel.Cancel();
    });
  }
  for (std::thread& thread : threads) thread.join();
  close_all();
  refusals.Flush();
  if (failed) return *failed;
  return OkStatus();
}

}  // namespace vantora::testing::elevation
