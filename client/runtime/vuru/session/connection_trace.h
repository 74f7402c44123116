// The connection trace: a bounded, thread-safe list of the checks of one connect attempt or
// health round (stage, probe endpoint, result, failure code, time taken), for the status and
// the support report.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::vuru {

// One recorded step. Values are normalised by ConnectionTrace::Record.
struct ConnectionCheck {
  std::string stage;                // a known stage, else "unknown"
  std::string endpoint;             // "primary", "secondary" or empty
  std::string result;               // "passed", "failed" or "cancelled"
  std::string code;                 // failure code; empty when passed
  int http_status = 0;              // 100..599, else 0
  std::optional<int> answer_count;  // dns checks only, 0..64
  int64_t elapsed_ms = 0;           // never negative
  WallTime at;                      // UTC time of recording

  bool operator==(const ConnectionCheck&) const = default;
};

// The check as its status object: stage, endpoint (left out when empty), result, code (left out
// when empty), httpStatus (left out when 0), answerCount (left out when none), elapsedMs, at.
vantora::json::Writer ConnectionCheckJson(const ConnectionCheck& check);
std::vector<vantora::json::Writer> ConnectionChecksJson(std::span<const ConnectionCheck> checks);

class ConnectionTrace {
 public:
  // Most checks one round keeps, and most of each repeated stage (health, guard_verify).
  static constexpr size_t kMaxChecks = 32;
  static constexpr size_t kMaxRepeatedStage = 8;

  explicit ConnectionTrace(Clock& clock = Clock::System()) : clock_(clock) {}

  // Starts a new round (the first is 1) with no checks; returns its number.
  uint64_t Begin();

  struct Snap {
    uint64_t round = 0;
    std::vector<ConnectionCheck> checks;  // oldest first
  };
  Snap Snapshot() const;
  // The current round alone (what a caller notes just before a step).
  uint64_t Round() const;

  // Adds the check of one step to round `round`; a step of an earlier round is dropped, so a
  // step that ends after a new round began cannot pollute it. `started` is the step's start on
  // this trace's clock; `answers` the address counts of a name resolution.
  void Record(uint64_t round, std::string_view stage, std::string_view endpoint, SteadyTime started,
              const std::optional<Error>& err, int http_status = 0,
              std::span<const int> answers = {});

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  uint64_t round_ = 0;
  std::vector<ConnectionCheck> checks_;
};

}  // namespace vantora::vuru
