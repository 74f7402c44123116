#include "client/runtime/cmd/vantora-core/request_client.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "client/runtime/cmd/vantora-core/request_input.h"
#include "client/runtime/host/pipe_call.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {
namespace {

using std::chrono::seconds;

constexpr size_t kMaxTokenFileBytes = 65536;

struct NamedRule {
  std::string_view name;
  MethodRule rule;
};

// Budgets nest inside the host's allowances: a session connect or stop may take the session's
// 100 s and the report methods 120 s, so the client waits a little longer than the host works.
constexpr std::array<NamedRule, 52> kMethods = {{
    {"save_profile", {InputRule::kLocal, seconds(0)}},
    {"list_profiles", {InputRule::kLocal, seconds(0)}},
    {"load_profile", {InputRule::kLocal, seconds(0)}},
    {"save_vuru_report", {InputRule::kOptional, seconds(130)}},
    {"collect_vuru_report", {InputRule::kOptional, seconds(130)}},
    {"resolve_vuru_conflict", {InputRule::kOptional, seconds(90)}},
    {"connect_vuru_vpn", {InputRule::kRequired, seconds(110)}},
    {"stop_vuru_vpn", {InputRule::kRequired, seconds(110)}},
    {"set_vuru_strict_mode", {InputRule::kRequired, seconds(90)}},
    {"set_vuru_auto_connect", {InputRule::kRequired, seconds(90)}},
    {"vuru_vpn_status", {InputRule::kNotRead, seconds(90)}},
    {"release_vuru_protection", {InputRule::kNotRead, seconds(90)}},
    {"retry_vuru_vpn", {InputRule::kNotRead, seconds(90)}},
    {"update.apply", {InputRule::kUpdate, seconds(40)}},
    {"update.status", {InputRule::kUpdate, seconds(40)}},
    {"begin_proxy_connect", {InputRule::kRequired, seconds(40)}},
    {"stop_proxy_operation", {InputRule::kRequired, seconds(40)}},
    {"lookup_proxy_recovery", {InputRule::kRequired, seconds(40)}},
    {"proxy_closure_receipt", {InputRule::kRequired, seconds(40)}},
    {"lookup_connect_request", {InputRule::kRequired, seconds(40)}},
    {"cancel_connect_operation", {InputRule::kRequired, seconds(40)}},
    {"connect_operation_status", {InputRule::kRequired, seconds(40)}},
    {"lookup_proxy_closure_receipt", {InputRule::kRequired, seconds(40)}},
    {"begin_managed_tun", {InputRule::kRequired, seconds(40)}},
    {"managed_tun_health", {InputRule::kRequired, seconds(40)}},
    {"lookup_managed_tun_request", {InputRule::kRequired, seconds(40)}},
    {"lookup_managed_tun_recovery", {InputRule::kRequired, seconds(40)}},
    {"managed_tun_operation_status", {InputRule::kRequired, seconds(40)}},
    {"stop_managed_tun_operation", {InputRule::kRequired, seconds(80)}},
    {"managed_tun_identity", {InputRule::kNotRead, seconds(40)}},
    {"host_identity", {InputRule::kNotRead, seconds(40)}},
    {"network_protection_status", {InputRule::kNotRead, seconds(40)}},
    {"network_managed_admission", {InputRule::kNotRead, seconds(40)}},
    {"network_lab_start", {InputRule::kNotRead, seconds(40)}},
    {"network_lab_hold_start", {InputRule::kNotRead, seconds(40)}},
    {"network_packet_lab_start", {InputRule::kNotRead, seconds(40)}},
    {"network_roundtrip_lab_start", {InputRule::kNotRead, seconds(40)}},
    {"network_udp_lab_start", {InputRule::kNotRead, seconds(40)}},
    {"network_dns_lab_start", {InputRule::kNotRead, seconds(40)}},
    {"network_dns_hijack_lab_start", {InputRule::kNotRead, seconds(40)}},
    {"network_lab_status", {InputRule::kNotRead, seconds(40)}},
    {"network_recovery_inspect", {InputRule::kNotRead, seconds(40)}},
    {"network_recovery_reconcile", {InputRule::kNotRead, seconds(40)}},
    {"validate_profile", {InputRule::kRequired, seconds(40)}},
    {"start_profile", {InputRule::kRequired, seconds(40)}},
    {"restart_profile", {InputRule::kRequired, seconds(40)}},
    {"connect_profile", {InputRule::kRequired, seconds(40)}},
    {"health_remote", {InputRule::kRequired, seconds(40)}},
    {"connect_tun_profile", {InputRule::kRequired, seconds(190)}},
    {"stop_tun_session", {InputRule::kRequired, seconds(80)}},
    {"status", {InputRule::kNotRead, seconds(40)}},
    {"stop", {InputRule::kNotRead, seconds(80)}},
}};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void WriteLine(int fd, std::string line) {
  line.push_back('\n');
  (void)platform::WriteAll(fd, line);
}

// The host is whoever published the token: the local system account (service host) or this
// process's own account (user-level host), running this same program.
Result<host::PipeTarget> HostTarget(const std::filesystem::path& token_path) {
  Result<platform::Sid> owner = platform::FileOwner(token_path);
  if (!owner) return owner.error();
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
  for (const NamedRule& m : kMethods) {
    if (m.name == method) return m.rule;
  }
  return std::nullopt;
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

int PrintRequestReply(int out_fd, const host::Response& reply) {
  Result<std::string> line = host::EncodeResponse(reply);
  if (!line) {
    line = host::EncodeResponse(requestTransportFailure(line.error()));
    if (!line) return 1;
    WriteLine(out_fd, std::move(*line));
    return 1;
  }
  WriteLine(out_fd, std::move(*line));
  return reply.ok ? 0 : 1;
}

int runRequest(std::string_view method, int in_fd, int out_fd, const LocalRequestFn& local) {
  std::optional<MethodRule> rule = RequestMethodRule(method);
  if (rule && rule->input == InputRule::kLocal) return local(method, in_fd, out_fd);
  if (!rule) return 2;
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
  if (!token_path.is_absolute()) return 2;
  Result<fs::CappedRead> token_file = fs::ReadCapped(token_path, kMaxTokenFileBytes);
  if (!token_file || token_file->too_large) return 1;
  const std::string token(strings::TrimAsciiWhitespace(token_file->data));

  host::Request request;
  request.schema = host::kSchema;
  request.id = "cli";
  request.method = std::string(method);
  request.host_epoch = Env("VANTORA_HOST_EPOCH");
  request.proxy_operation_id = Env("VANTORA_PROXY_OPERATION_ID");
  if (rule->input == InputRule::kRequired) {
    Result<std::string> params = readProfileInput(in_fd);
    if (!params) return 1;
    request.params = std::move(*params);
  } else if (rule->input == InputRule::kOptional) {
    request.params = ReadOptionalDocument(in_fd);
  }

  Result<host::Response> reply = Error(host::kUnauthorized);
  if (!token.empty()) {
    Result<host::PipeTarget> target = HostTarget(token_path);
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
