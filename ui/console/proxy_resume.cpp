/*
 * Turns a resume handle into JSON and back, and keeps it in a store that is reached through a
 * child process. Load, save and clear share one call, which passes the handle as the child's input
 * and trusts the reply only when its content and the exit code both report success. Load then
 * reads the handle out of that reply with the same strict parser that refuses unknown members.
 * Failures travel as error codes in the returned Outcome or Task.
 */
#include "ui/console/proxy_resume.h"

#include <QProcessEnvironment>
#include <nlohmann/json.hpp>

#include "ui/console/core_child.h"
#include "ui/console/reply_fields.h"
#include "ui/console/tracked_transport.h"

namespace vantora::ui::console {
namespace {

using nlohmann::json;

using reply::IsSchemaOne;

}  // namespace

bool ProxyResumeHandle::valid() const {
  // A missing operationId is valid, but one that is present must pass the same check as the other
  // two ids.
  return validTrackedId(hostEpoch) &&
         validTrackedId(requestKey) &&
         (!operationId || validTrackedId(*operationId));
}

std::string ProxyResumeHandle::ToJson() const {
  // The ordered type keeps the members in the order written here; the plain json type would sort
  // them by key.
  nlohmann::ordered_json out = {{"schema", 1},
                                {"scope", "proxy_resume_handle"},
                                {"hostEpoch", hostEpoch},
                                {"requestKey", requestKey}};
  if (operationId) out["operationId"] = *operationId;
  return out.dump();
}

Outcome<ProxyResumeHandle> ParseProxyResumeHandle(const json& value) {
  auto invalid = TrackedFailure("invalid_resume_handle");
  // A report without a handle reaches this test as JSON null and is refused here.
  if (!value.is_object() || !IsSchemaOne(value)) return invalid;
  auto scope = value.find("scope");
  if (scope == value.end() || *scope != "proxy_resume_handle") return invalid;
  // An unknown member refuses the whole handle instead of being dropped silently.
  for (const auto& [key, member] : value.items()) {
    if (key != "schema" && key != "scope" && key != "hostEpoch" && key != "requestKey" &&
        key != "operationId") {
      return invalid;
    }
  }
  // The contains tests come first because at() throws on a missing key.
  if (!value.contains("hostEpoch") || !validTrackedId(value.at("hostEpoch")) ||
      !value.contains("requestKey") || !validTrackedId(value.at("requestKey"))) {
    return invalid;
  }
  ProxyResumeHandle handle{value.at("hostEpoch").get<std::string>(),
                           value.at("requestKey").get<std::string>(), std::nullopt};
  if (auto id = value.find("operationId"); id != value.end()) {
    if (!validTrackedId(*id)) return invalid;  // a present null fails too
    handle.operationId = id->get<std::string>();
  }
  return handle;
}

Task<json> NativeProxyResumePersistence::Call(const char* mode,
                                              std::optional<ProxyResumeHandle> handle) {
  // A relative path would depend on the working directory or a search path, so it is refused
  // before a child is started.
  if (!executable_.is_absolute()) co_return TrackedFailure("resume_protection_unavailable");
  QProcessEnvironment environment = CleanChildEnvironment({"SystemRoot", "APPDATA"});
  // Load sends an empty input, while save and clear send the handle's JSON.
  std::optional<QByteArray> input = QByteArray();
  if (handle) input = QByteArray::fromStdString(handle->ToJson());
  // Built apart from the await: GCC 12 cannot keep such a temporary across it.
  CoreChildRun run{
      .program = QString::fromStdString(executable_.string()),
      .arguments = {"--resume-metadata", QString::fromLatin1(mode)},
      .environment = environment,
      .input = input,
      .output_cap = kMaxResumeReportBytes,
      .over_cap = TrackedError("invalid_resume_report"),
      .budget = kResumeStoreBudget,
      .out_of_budget = TrackedError("resume_store_unconfirmed"),
      .start_failed = TrackedError("resume_store_unavailable"),
      .broken = TrackedError("resume_store_unconfirmed"),
  };
  Outcome<CoreChildResult> child = co_await Catch(RunCoreChild(std::move(run), clock_));
  if (!child) co_return std::unexpected(child.error());
  std::optional<json> reply = DecodeStrictJson(child->output);
  // The object test must precede value(), which throws on other JSON types. A missing member falls
  // back to null and so fails its comparison, and a reply that says ok still fails if the exit
  // code is not 0.
  if (!reply || !reply->is_object() || !IsSchemaOne(*reply) ||
      reply->value("scope", json()) != "proxy_resume_storage" ||
      reply->value("ok", json()) != true || child->exit_code != 0) {
    co_return TrackedFailure("resume_store_unconfirmed");
  }
  co_return *reply;
}

Task<std::optional<ProxyResumeHandle>> NativeProxyResumePersistence::load() {
  const std::optional<ProxyResumeHandle> none;
  json reply = co_await Call("load", none);
  auto present = reply.find("present");
  const bool has_handle = reply.contains("handle");
  // An empty slot needs both present:false and no handle. A reply with present:false and a handle
  // contradicts itself and ends as an invalid report below.
  if (present != reply.end() && *present == false && !has_handle) {
    co_return std::optional<ProxyResumeHandle>();
  }
  if (present == reply.end() || *present != true) co_return TrackedFailure("invalid_resume_report");
  // With present:true but no handle the parser gets null, so the caller sees
  // "invalid_resume_handle" and not "invalid_resume_report".
  Outcome<ProxyResumeHandle> handle =
      ParseProxyResumeHandle(has_handle ? reply.at("handle") : json());
  if (!handle) co_return std::unexpected(handle.error());
  co_return std::optional<ProxyResumeHandle>(*handle);
}

Task<void> NativeProxyResumePersistence::save(const ProxyResumeHandle& handle) {
  // Refused here, a malformed handle never reaches the store.
  if (!handle.valid()) co_return TrackedFailure("invalid_resume_handle");
  // A named optional, so that no converted temporary has to live across the await.
  const std::optional<ProxyResumeHandle> stored = handle;
  // The reply itself is not needed: Call has already failed unless the store said ok.
  co_await Call("save", stored);
  co_return {};
}

Task<void> NativeProxyResumePersistence::clear(const ProxyResumeHandle& handle) {
  const std::optional<ProxyResumeHandle> stored = handle;
  co_await Call("clear", stored);
  co_return {};
}

}  // namespace vantora::ui::console
