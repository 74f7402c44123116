/*
 * Sends a request to the installed service by running a child process, and turns its output into a
 * JSON reply or a coded failure. NativeTrackedProxyTransport is the narrow entrance: it checks
 * method, epoch and params, then hands the request to InstalledServiceCliBridge, which checks
 * paths and size, builds the child's environment and judges the output. Both take their methods
 * from one ordered table. What is refused before the child starts has not reached the service.
 */
#include "ui/console/tracked_transport.h"

#include <QProcessEnvironment>
#include <array>
#include <system_error>

#include "client/runtime/internal/ids/random.h"
#include "ui/console/core_child.h"

namespace vantora::ui::console {
namespace {

// The tracked transport takes the first eleven; the bridge all of them.
constexpr std::array<std::string_view, 18> kServiceMethods = {
    "host_identity",
    "status",
    "health_remote",
    "begin_proxy_connect",
    "lookup_connect_request",
    "connect_operation_status",
    "cancel_connect_operation",
    "stop_proxy_operation",
    "proxy_closure_receipt",
    "lookup_proxy_closure_receipt",
    "lookup_proxy_recovery",
    "managed_tun_identity",
    "begin_managed_tun",
    "lookup_managed_tun_request",
    "managed_tun_operation_status",
    "stop_managed_tun_operation",
    "lookup_managed_tun_recovery",
    "managed_tun_health",
};
// A prefix length, so the order of the table matters: the entry at index 11, managed_tun_identity,
// is the first one the transport refuses. A tracked method added at the end would be open to the
// bridge alone.
constexpr size_t kTrackedMethodCount = 11;

}  // namespace

bool validTrackedId(const std::string& text) { return ids::IsLowerHex(text, 32); }

bool validTrackedId(const nlohmann::json& value) {
  // get_ref throws on a value of another type, so is_string() has to come first.
  return value.is_string() && validTrackedId(value.get_ref<const std::string&>());
}

bool IsServiceBridgeMethod(std::string_view method) {
  return std::ranges::find(kServiceMethods, method) != kServiceMethods.end();
}

bool IsTrackedTransportMethod(std::string_view method) {
  auto tracked = std::span(kServiceMethods).first(kTrackedMethodCount);
  return std::ranges::find(tracked, method) != tracked.end();
}

Task<nlohmann::json> InstalledServiceCliBridge::request(const TrackedRequest& given) const {
  const TrackedRequest request = given;
  if (!IsServiceBridgeMethod(request.method)) co_return TrackedFailure("invalid_service_request");
  std::error_code ignored;
  // exists() with an error code gives false instead of throwing, so a path that cannot be examined
  // counts as an absent service.
  if (!executable_.is_absolute() || !service_token_.is_absolute() ||
      !std::filesystem::exists(executable_, ignored) ||
      !std::filesystem::exists(service_token_, ignored)) {
    co_return TrackedFailure("service_unavailable");
  }
  std::optional<QByteArray> input = QByteArray();
  if (request.params) {
    input = QByteArray::fromStdString(*request.params);
    // The limit counts bytes and is inclusive: 65536 pass, 65537 do not.
    if (input->size() > kMaxTrackedParamsBytes) co_return TrackedFailure("request_too_large");
  }
  // Built from nothing: no variable of the UI's reaches the child but these.
  QProcessEnvironment environment = CleanChildEnvironment({"SystemRoot"});
  environment.insert("VANTORA_HOST_TOKEN_FILE", QString::fromStdString(service_token_.string()));
  environment.insert("VANTORA_HOST_EPOCH", QString::fromStdString(request.epoch.value_or("")));
  environment.insert("VANTORA_PROXY_OPERATION_ID",
                     QString::fromStdString(request.operationId.value_or("")));
  // Built apart from the await: GCC 12 cannot keep such a temporary across it.
  CoreChildRun run{
      .program = QString::fromStdString(executable_.string()),
      .arguments = {"--request", QString::fromStdString(request.method)},
      .environment = environment,
      .input = input,
      .output_cap = kMaxServiceReportBytes,
      .over_cap = TrackedError("report_too_large"),
      .budget = kServiceRequestBudget,
      .out_of_budget = TrackedError("service_request_unconfirmed"),
      .start_failed = TrackedError("service_unavailable"),
      .broken = TrackedError("service_request_unconfirmed"),
  };
  // No member is read after this wait, so the rest of the coroutine does not depend on the bridge
  // object; the clock must last as long as the child runs.
  CoreChildResult child = co_await RunCoreChild(std::move(run), clock_);
  std::optional<nlohmann::json> reply = DecodeStrictJson(child.output);
  // Output that is not JSON at all: the effect of the request is not proven.
  if (!reply) co_return TrackedFailure("service_request_unconfirmed");
  if (!reply->is_object()) co_return TrackedFailure("invalid_host_report");
  // A claimed success with a failing exit code contradicts itself. A refusal with exit 1 is
  // consistent and goes to the caller, as does a reply whose ok is missing or not a boolean.
  auto ok = reply->find("ok");
  if (ok != reply->end() && ok->is_boolean() && ok->get<bool>() && child.exit_code != 0) {
    co_return TrackedFailure("invalid_host_report");
  }
  co_return *reply;
}

Task<nlohmann::json> NativeTrackedProxyTransport::request(const TrackedRequest& given) {
  const TrackedRequest request = given;
  bool valid = IsTrackedTransportMethod(request.method);
  // host_identity needs no epoch, and one that is given is not examined.
  if (request.method == "host_identity") {
    valid = valid && !request.params;
  } else {
    valid = valid && request.epoch && validTrackedId(*request.epoch);
  }
  if (!valid) co_return TrackedFailure("invalid_tracked_request");
  co_return co_await bridge_.request(request);
}

}  // namespace vantora::ui::console
