/*
 * Answers backend requests with canned replies over a small state held in memory. Install binds
 * one handler to each route, and the handlers that need shared data capture a pointer to the State
 * the backend owns. A login crosses three routes in order: start stores a code, repeated polls of
 * that code end in a device token, and the subscription route accepts that token as the bearer
 * credential. Feedback and crash requests change no state: they are parsed, logged and answered.
 */
#include "testing/demo/backend_routes.h"

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"

namespace vantora::testing::demo {
namespace {

using nlohmann::json;

constexpr std::string_view kBotName = "VantoraDemoBot";
constexpr std::string_view kBotLinkPrefix = "https://t.me/VantoraDemoBot?start=";
constexpr int kLoginLifetimeSeconds = 300;
constexpr int kDemoPlanDays = 30;

Reply JsonReply(int status, const json& body) {
  return Reply::Text(status, body.dump(), "application/json; charset=utf-8");
}

void Log(const std::string& line) { std::cerr << "vantora-demo-service: " << line << "\n"; }

// The parts of a multipart form by their field names (the first of each name), as far as the
// form is well formed; nothing when it is not a form at all.
std::optional<std::map<std::string, std::string>> FormFields(const RecordedRequest& request) {
  const std::string type = request.Header("Content-Type").value_or("");
  constexpr std::string_view kFormType = "multipart/form-data; boundary=";
  // The boundary has to be the first and only parameter, unquoted, because the rest of the header
  // value is taken as the boundary exactly as it stands.
  if (!strings::StartsWithIgnoreAsciiCase(type, kFormType)) return std::nullopt;
  const std::string delimiter = "--" + type.substr(kFormType.size());
  const std::string& body = request.body;
  if (!body.starts_with(delimiter)) return std::nullopt;
  std::map<std::string, std::string> fields;
  // The cursor rests just past a delimiter: a line break there opens another part, two dashes
  // close the form. With boundary "X" the delimiter is "--X" and the walk starts at 3. It never
  // passes the end of the body, which compare requires.
  size_t at = delimiter.size();
  while (body.compare(at, 2, "\r\n") == 0) {
    // The search starts on the delimiter's own line break, so a part with no header lines is still
    // found; its head is empty, and it is skipped for want of a name.
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    const std::string_view head(body.data() + at, head_end - at);
    // The line break before a delimiter belongs to the delimiter, not to the content. An empty
    // part therefore matches at once and gives an empty value, and a delimiter's text in the
    // middle of a line does not end a part.
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    // The leading "; " keeps this from matching inside a filename parameter. The 8 added below is
    // the length of this pattern.
    const size_t name_at = head.find("; name=\"");
    if (name_at != std::string_view::npos) {
      const size_t from = name_at + 8;
      const size_t to = head.find('"', from);
      if (to == std::string_view::npos) return std::nullopt;
      fields.emplace(std::string(head.substr(from, to - from)),
                     body.substr(head_end + 4, next - head_end - 4));
    }
    at = next + 2 + delimiter.size();
  }
  // A form cut off before its closing dashes is refused whole, even if its earlier parts were
  // read.
  if (body.compare(at, 2, "--") != 0) return std::nullopt;
  return fields;
}

// The value of `name` in a query ("a=1&code=x"), as sent; the demo's codes need no decoding.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // The size check comes before the index, and the "=" must follow directly, so asking for
    // "code" passes over "codex=1". In "a=1&code=x" the first pair fails, four characters are
    // dropped, and "x" is returned.
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return {};
}

std::string BearerToken(const RecordedRequest& request) {
  const std::string value = request.Header("Authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  // A missing header and another scheme both give an empty token, which the subscription route
  // answers with 401.
  return value.starts_with(kBearer) ? value.substr(kBearer.size()) : std::string();
}

}  // namespace

struct DemoBackend::State {
  struct Login {
    std::string device_name;
    // Counts only the polls made before a token is set.
    int polls = 0;
    std::string token;  // set once confirmed
  };

  std::string subscription_url;
  int report_refusal = 0;
  // Guards the members below it. The two above are written only in the constructor, so handlers
  // read them without the lock.
  std::mutex mu;
  int reports = 0;
  std::map<std::string, Login> logins;           // by code
  std::map<std::string, std::string> devices;    // token -> device name
};

DemoBackend::DemoBackend(std::string subscription_url, int report_refusal)
    : state_(std::make_unique<State>()) {
  state_->subscription_url = std::move(subscription_url);
  state_->report_refusal = report_refusal;
}

// Defined here, where State is complete, because the unique_ptr has to delete it.
DemoBackend::~DemoBackend() = default;

void DemoBackend::Install(HttpServer& server) {
  State* state = state_.get();

  server.Handle("POST", "/api/vuru/feedback", [](const RecordedRequest& request) {
    std::optional<std::map<std::string, std::string>> form = FormFields(request);
    if (!form || !form->contains("text") || (*form)["text"].empty()) {
      Log("POST /api/vuru/feedback: not a feedback form, refused");
      return JsonReply(400, {{"ok", false}, {"error", "bad form"}});
    }
    Log("POST /api/vuru/feedback: " + std::to_string((*form)["text"].size()) +
        " bytes of description, log " + (form->contains("log") ? "attached" : "not attached") +
        ", screenshot " + (form->contains("screenshot") ? "attached" : "not attached") +
        (request.Header("Authorization") ? ", with the subscription's id" : ""));
    return JsonReply(201, {{"ok", true}});
  });

  server.Handle("POST", "/api/vuru/support-report", [state](const RecordedRequest& request) {
    if (request.body.empty()) {
      Log("POST /api/vuru/support-report: empty report, refused");
      return JsonReply(400, {{"ok", false}, {"error", "empty report"}});
    }
    // Checked after the empty body, so an empty report gets 400 even when refusals are set to 503.
    // A refused report uses up no number.
    if (state->report_refusal != 0) {
      Log("POST /api/vuru/support-report: " + std::to_string(request.body.size()) +
          " bytes, refused with " + std::to_string(state->report_refusal));
      return JsonReply(state->report_refusal, {{"ok", false}, {"error", "refused"}});
    }
    int id = 0;
    {
      std::lock_guard lock(state->mu);
      id = ++state->reports;
    }
    Log("POST /api/vuru/support-report: report " + std::to_string(id) + ", " +
        std::to_string(request.body.size()) + " bytes from " +
        request.Header("X-Platform").value_or("?"));
    return JsonReply(200, {{"ok", true}, {"id", id}});
  });

  server.Handle("POST", "/api/vuru/crash", [](const RecordedRequest& request) {
    // With exceptions turned off, malformed JSON becomes a discarded value that is not an object,
    // so it is logged as "?" and still answered 200.
    const json report = json::parse(request.body, nullptr, false);
    const std::string code = report.is_object() && report.contains("error_code") &&
                                     report["error_code"].is_string()
                                 ? report["error_code"].get<std::string>()
                                 : "?";
    // The details say what failed (masked by the window before they were sent).
    const std::string details =
        report.is_object() && report.contains("details") ? report["details"].dump() : "";
    Log("POST /api/vuru/crash: " + code + (details.empty() ? "" : " " + details));
    return JsonReply(200, {{"ok", true}});
  });

  server.Handle("POST", "/api/app/login/start", [state](const RecordedRequest& request) {
    const json asked = json::parse(request.body, nullptr, false);
    Result<std::string> code = ids::RandomHex(8);
    if (!code) return JsonReply(500, {{"ok", false}, {"error", code.error().Text()}});
    State::Login login;
    // A body that is malformed or lacks a text device name still starts a login, with an empty
    // name.
    if (asked.is_object() && asked.contains("device_name") && asked["device_name"].is_string()) {
      login.device_name = asked["device_name"].get<std::string>();
    }
    Log("POST /api/app/login/start: a login for \"" + login.device_name + "\"");
    {
      std::lock_guard lock(state->mu);
      state->logins[*code] = std::move(login);
    }
    return JsonReply(200, {{"ok", true},
                           {"code", *code},
                           {"login_url", std::string(kBotLinkPrefix) + *code},
                           {"expires_in", kLoginLifetimeSeconds},
                           {"bot_username", std::string(kBotName)}});
  });

  server.Handle("GET", "/api/app/login/poll", [state](const RecordedRequest& request) {
    const std::string code = QueryValue(request.query, "code");
    // Held to the end of the handler, so two polls of one code at the same moment cannot lose a
    // count or issue two tokens.
    std::lock_guard lock(state->mu);
    auto login = state->logins.find(code);
    if (login == state->logins.end()) {
      Log("GET /api/app/login/poll: an unknown code");
      return JsonReply(200, {{"status", "expired"}, {"error", "Код входа не найден"}});
    }
    // Tested before counting, so a client that repeats its poll after confirmation gets the same
    // token again.
    if (!login->second.token.empty()) {
      return JsonReply(200, {{"status", "confirmed"}, {"device_token", login->second.token}});
    }
    // The count rises before the comparison: with a limit of 3, the first and second polls are
    // pending and the third goes on to confirm.
    if (++login->second.polls < kPollsBeforeApproval) {
      Log("GET /api/app/login/poll: pending (poll " + std::to_string(login->second.polls) + ")");
      return JsonReply(200, {{"status", "pending"}});
    }
    Result<std::string> token = ids::RandomHex(24);
    // The login stays unconfirmed here with its count already at the limit, so the next poll tries
    // for a token again.
    if (!token) return JsonReply(500, {{"status", "error"}, {"error", token.error().Text()}});
    login->second.token = *token;
    // Stored under the same lock as the login's token, so the subscription route knows the token
    // before the client can present it.
    state->devices[*token] = login->second.device_name;
    Log("GET /api/app/login/poll: confirmed; a device token is issued");
    return JsonReply(200, {{"status", "confirmed"}, {"device_token", *token}});
  });

  server.Handle("GET", "/api/app/device/subscription", [state](const RecordedRequest& request) {
    const std::string token = BearerToken(request);
    std::string device;
    {
      std::lock_guard lock(state->mu);
      auto known = state->devices.find(token);
      if (token.empty() || known == state->devices.end()) {
        Log("GET /api/app/device/subscription: no known device token, refused");
        return JsonReply(401, {{"ok", false}, {"error", "unauthorized"}});
      }
      // Copied so that logging and building the reply need no lock.
      device = known->second;
    }
    Log("GET /api/app/device/subscription: the demo subscription for \"" + device + "\"");
    // Reckoned anew from the current time on each request, 30 days or 720 hours ahead, so it keeps
    // agreeing with the constant days_left.
    const WallTime expires =
        std::chrono::system_clock::now() + std::chrono::hours(24 * kDemoPlanDays);
    return JsonReply(200, {{"ok", true},
                           {"subscription_url", state->subscription_url},
                           {"expires_at", timefmt::FormatRFC3339(expires)},
                           {"days_left", kDemoPlanDays},
                           {"device_name", device},
                           {"platform", "windows"}});
  });
}

}  // namespace vantora::testing::demo
