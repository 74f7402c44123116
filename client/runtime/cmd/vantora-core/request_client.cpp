/*
 * Carries one request from the command line to the host and prints its reply. runRequest looks up
 * the method's rule, which decides how standard input is read and how long the pipe call may take,
 * then loads the token, derives the expected pipe server from the token file's owner, and makes
 * the call. A failed call is turned into an ordinary reply by requestTransportFailure, so there is
 * still a line to parse. An unreadable token file or a bad required document ends earlier, with an
 * exit code and no output.
 */
#include "client/runtime/cmd/vantora-core/request_client.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "client/runtime/cmd/vantora-core/request_input.h"
#include "client/runtime/host/pipe_call.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {
namespace {

constexpr size_t kMaxTokenFileBytes = 65536;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void WriteLine(platform::StreamHandle fd, std::string line) {
  line.push_back('\n');
  (void)platform::WriteAll(fd, line);
}

// The token and the account that owns it, both from one open of the file, so the owner that
// names the host is the owner of the very bytes sent to it.
struct TokenFile {
  std::string token;
  // Kept as a Result so that a failed owner lookup does not count as an unreadable file:
  // HostTarget passes the error on and a reply is printed for it.
  Result<platform::Sid> owner;
};

// Nothing when the file cannot be read: a link anywhere on its path, not a plain file, or
// longer than any token file.
std::optional<TokenFile> ReadTokenFile(const std::filesystem::path& path) {
  Result<platform::FileHandle> file =
      platform::OpenNoFollow(path, {.access = platform::FileAccess::kRead, .never_block = true});
  if (!file) return std::nullopt;
  // The type is asked of the open handle, so it belongs to the same file that is read below,
  // whatever the path leads to by then.
  Result<platform::FileInfo> info = platform::Info(*file);
  if (!info || info->type != platform::FileType::kRegular) return std::nullopt;
  // Asks for one byte past the limit: 65537 bytes back means the file is too long, while a file of
  // exactly 65536 still passes.
  Result<std::string> data = platform::ReadFileAt(*file, 0, kMaxTokenFileBytes + 1);
  if (!data || data->size() > kMaxTokenFileBytes) return std::nullopt;
  return TokenFile{std::string(strings::TrimAsciiWhitespace(*data)), platform::FileOwner(*file)};
}

// The host is whoever published the token: the local system account (service host) or this
// process's own account (user-level host), running this same program.
Result<host::PipeTarget> HostTarget(const Result<platform::Sid>& owner) {
  if (!owner) return owner.error();
  // This refusal is not the "unauthorized" error, so it is reported as ipc_transport_failed.
  if (*owner != platform::LocalSystemSid() && *owner != platform::ProcessUserSid()) {
    return Error("host token file belongs to another account");
  }
  Result<std::filesystem::path> self = platform::SelfExecutablePath();
  if (!self) return self.error();
  return host::PipeTarget{std::string(host::kControlPipeName),
                          platform::PipeServerCheck{*owner, platform::ImageAt(*self)}};
}

}  // namespace

std::optional<MethodRule> RequestMethodRule(std::string_view method) {
  const controlpipe::Method* m = controlpipe::FindMethod(method);
  if (m == nullptr) return std::nullopt;
  return MethodRule{m->input, m->client};
}

host::Response requestTransportFailure(const Error& transport_error) {
  host::Response reply;
  reply.id = "cli";
  if (transport_error.Is(kContextDeadlineExceeded)) {
    reply.error = "ipc_timeout";
    reply.error_message = "Служба Vantora не ответила вовремя.";
  } else if (transport_error.Is(host::kUnauthorized)) {
    reply.error = "ipc_not_authorized";
    reply.error_message = "Служба Vantora отклонила IPC-клиент приложения.";
  } else {
    reply.error = "ipc_transport_failed";
    reply.error_message = "Не удалось получить ответ службы Vantora. Соединение IPC прервано.";
  }
  reply.error_code = reply.error;
  return reply;
}

int PrintRequestReply(platform::StreamHandle out_fd, const host::Response& reply) {
  Result<std::string> line = host::EncodeResponse(reply);
  if (!line) {
    // A reply that fails to encode is swapped for a failure reply, and the exit code is then 1
    // even if the original had ok set.
    line = host::EncodeResponse(requestTransportFailure(line.error()));
    if (!line) return 1;
    WriteLine(out_fd, std::move(*line));
    return 1;
  }
  WriteLine(out_fd, std::move(*line));
  return reply.ok ? 0 : 1;
}

int runRequest(std::string_view method, platform::StreamHandle in_fd, platform::StreamHandle out_fd,
               const LocalRequestFn& local) {
  std::optional<MethodRule> rule = RequestMethodRule(method);
  if (rule && rule->input == InputRule::kLocal) return local(method, in_fd, out_fd);
  if (!rule) return 2;
  // Checked before the token file is opened, so a refused update never gets as far as the host.
  if (rule->input == InputRule::kUpdate && !updateInputAllowed(in_fd)) {
    // Keys in ascending order, as every document assembled from single values.
    json::Writer w;
    w.Field("error", "update_params_not_allowed")
        .Field("id", "cli")
        .Field("ok", false)
        .Field("schema", host::kSchema);
    Result<std::string> line = w.Dump();
    if (line) WriteLine(out_fd, std::move(*line));
    return 1;
  }

  const std::filesystem::path token_path = Env("VANTORA_HOST_TOKEN_FILE");
  // An unset variable comes back from Env as an empty string, and an empty path is not absolute,
  // so that case ends here too.
  if (!token_path.is_absolute()) return 2;
  std::optional<TokenFile> token_file = ReadTokenFile(token_path);
  if (!token_file) return 1;
  const std::string& token = token_file->token;

  host::Request request;
  request.schema = host::kSchema;
  request.id = "cli";
  request.method = std::string(method);
  request.host_epoch = Env("VANTORA_HOST_EPOCH");
  request.proxy_operation_id = Env("VANTORA_PROXY_OPERATION_ID");
  // A bad required document stops the request, a bad optional one becomes an empty object, and
  // kNotRead leaves both standard input and params untouched.
  if (rule->input == InputRule::kRequired) {
    Result<std::string> params = readProfileInput(in_fd);
    if (!params) return 1;
    request.params = std::move(*params);
  } else if (rule->input == InputRule::kOptional) {
    request.params = ReadOptionalDocument(in_fd);
  }

  // Starts out as a refusal: a token file with nothing but white space trims to an empty token,
  // the pipe call is skipped, and the reply is ipc_not_authorized.
  Result<host::Response> reply = Error(host::kUnauthorized);
  if (!token.empty()) {
    Result<host::PipeTarget> target = HostTarget(token_file->owner);
    // The client is single-threaded: its budget ends through its own waits, not a timer thread.
    reply = target ? host::PipeCall(Context::Background(Clock::SingleThreaded()), *target, token,
                                    std::move(request), rule->budget)
                   : Result<host::Response>(target.error());
  }
  if (!reply) {
    PrintRequestReply(out_fd, requestTransportFailure(reply.error()));
    return 1;
  }
  return PrintRequestReply(out_fd, *reply);
}

}  // namespace vantora::core
