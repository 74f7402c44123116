/*
 * Records the outcome of connection steps under a round number and turns the records into JSON.
 * Begin empties the list and raises the round; Record builds a check from the raw step data, then
 * takes the lock, drops the check if its round has passed, makes room and appends it. Snapshot
 * copies the round and the list under one lock, so the two belong together.
 */
#include "client/runtime/vuru/session/connection_trace.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

constexpr std::array<std::string_view, 14> kTraceStages = {
    "dns",     "tun",     "tcp",     "tls",       "https",     "total",        "health",
    "cleanup", "factory", "profile", "admission", "guard_arm", "engine_start", "guard_verify"};

std::string NormalStage(std::string_view stage) {
  if (std::ranges::find(kTraceStages, stage) != kTraceStages.end()) return std::string(stage);
  return "unknown";
}

std::string NormalEndpoint(std::string_view endpoint) {
  if (endpoint == "primary" || endpoint == "secondary") return std::string(endpoint);
  return "";
}

}  // namespace

vantora::json::Writer ConnectionCheckJson(const ConnectionCheck& check) {
  vantora::json::Writer w;
  w.Field("stage", check.stage)
      .FieldOmitEmpty("endpoint", check.endpoint)
      .Field("result", check.result)
      .FieldOmitEmpty("code", check.code)
      .FieldOmitEmpty("httpStatus", check.http_status);
  // Zero addresses is a real answer, so the optional itself is tested: a lookup that gave 0 prints
  // "answerCount":0, while an http_status of 0 is left out.
  if (check.answer_count) w.Field("answerCount", *check.answer_count);
  w.Field("elapsedMs", check.elapsed_ms).Field("at", timefmt::FormatRFC3339Nano(check.at));
  return w;
}

std::vector<vantora::json::Writer> ConnectionChecksJson(std::span<const ConnectionCheck> checks) {
  std::vector<vantora::json::Writer> out;
  out.reserve(checks.size());
  for (const ConnectionCheck& check : checks) out.push_back(ConnectionCheckJson(check));
  return out;
}

uint64_t ConnectionTrace::Begin() {
  std::lock_guard lock(mu_);
  checks_.clear();
  return ++round_;
}

ConnectionTrace::Snap ConnectionTrace::Snapshot() const {
  std::lock_guard lock(mu_);
  // ConnectionCheck holds values only, so the copy shares nothing with the trace.
  return Snap{round_, checks_};
}

uint64_t ConnectionTrace::Round() const {
  std::lock_guard lock(mu_);
  return round_;
}

void ConnectionTrace::Record(uint64_t round, std::string_view stage, std::string_view endpoint,
                             SteadyTime started, const std::optional<Error>& err, int http_status,
                             std::span<const int> answers) {
  ConnectionCheck check;
  check.stage = NormalStage(stage);
  check.endpoint = NormalEndpoint(endpoint);
  if (!err) {
    check.result = "passed";
  } else {
    check.result = err->Is(kContextCanceled) ? "cancelled" : "failed";
    // The normalised stage goes in, so an unlisted label reaches ProbeFailureCode as "unknown" and
    // has no stage code of its own.
    check.code = ProbeFailureCode(check.stage, err);
  }
  check.http_status = (http_status >= 100 && http_status <= 599) ? http_status : 0;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - started).count();
  check.elapsed_ms = std::max<int64_t>(elapsed, 0);
  check.at = clock_.Now();
  if (check.stage == "dns" && !answers.empty() && answers.front() >= 0 && answers.front() <= 64) {
    check.answer_count = answers.front();
  }

  std::lock_guard lock(mu_);
  if (round != round_) return;
  // These stages have a cap of their own so that a long run of them cannot push the other steps
  // out through the total cap below.
  if (check.stage == "health" || check.stage == "guard_verify") {
    const auto same = [&](const ConnectionCheck& c) { return c.stage == check.stage; };
    if (static_cast<size_t>(std::ranges::count_if(checks_, same)) >= kMaxRepeatedStage) {
      // The list is oldest first, so this finds the earliest of the stage; the count above
      // guarantees a match, without which erase would get the end iterator.
      checks_.erase(std::ranges::find_if(checks_, same));
    }
  }
  // Tested after the stage eviction, which may already have made room: a full list of 32 that lost
  // a health check has 31 and loses nothing more.
  if (checks_.size() >= kMaxChecks) checks_.erase(checks_.begin());
  checks_.push_back(std::move(check));
}

}  // namespace vantora::vuru
