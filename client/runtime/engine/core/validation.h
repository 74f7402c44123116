// The time budget and the progress record of a core's test run. A validation has three limits:
// the whole run, the creation of the process and its execution after creation; the progress
// record notes what the core read and printed so a time-out can be diagnosed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

struct ValidationLimits {
  Duration total{};
  Duration creation{};
  Duration execution{};
};

inline constexpr ValidationLimits kNativeValidationLimits{
    std::chrono::seconds(40), std::chrono::seconds(30), std::chrono::seconds(10)};

struct ValidationProgress {
  bool Exited = false;
  bool ConfigurationStarted = false;   // "initial configuration"
  bool ConfigurationComplete = false;  // "initial configuration complete"
  bool TestSuccessful = false;         // "test is successful"
  bool DownloadReferenced = false;     // "download"
  bool MMDBReferenced = false;         // "mmdb"
  int64_t CapturedBytes = 0;           // at most kMaxCapturedOutput
  bool Overflow = false;
  int64_t PayloadBytes = 0;
  int64_t StdinBytes = 0;
  bool StdinEOF = false;
  std::string Stage;  // "prepare", "start" or "wait"; empty before
  int64_t VerifyMilliseconds = 0;
  int64_t PrepareMilliseconds = 0;
  int64_t StartMilliseconds = 0;
  int64_t WaitMilliseconds = 0;
  int64_t UserMilliseconds = 0;
  int64_t SystemMilliseconds = 0;
  int64_t CreationLimitMilliseconds = 0;
  int64_t ExecutionLimitMilliseconds = 0;
  int64_t TotalLimitMilliseconds = 0;
};

// The record as one JSON object with the member names above (`stage` omitted when empty).
std::string ValidationProgressJson(const ValidationProgress& progress);

inline constexpr size_t kMaxCapturedOutput = 32768;
inline constexpr size_t kOutputTailBytes = 160;

// The sink of the core's standard output and standard error during a test run. Only the first
// 32768 bytes are looked at, and only the last 160 bytes of those are kept, lower-cased, so a
// marker split across two writes is still found.
class ValidationProgressWriter {
 public:
  ValidationProgressWriter() = default;
  ValidationProgressWriter(const ValidationProgressWriter&) = delete;
  ValidationProgressWriter& operator=(const ValidationProgressWriter&) = delete;

  // Always takes every byte.
  void Write(std::string_view chunk);
  // What the standard input reader reports: bytes handed to the core, and its end.
  void AddStdin(size_t bytes);
  void SetStdinEof();
  // Changes the record under the writer's lock.
  template <typename F>
  void Update(F&& fn) {
    std::lock_guard lock(mu_);
    fn(progress_);
  }
  // A copy of the record with `Exited` set to `exited`; the captured tail is emptied.
  ValidationProgress Snapshot(bool exited);

 private:
  std::mutex mu_;
  std::string tail_;
  ValidationProgress progress_;
};

// The three-phase budget of one validation. Its context derives from the caller's in two
// layers: a deadline of `total`, and above it one the budget cancels with a cause. Phases: 0 not
// begun, 1 creation, 2 execution, 3 finished (final).
class ValidationBudget {
 public:
  ValidationBudget(const Context& caller, const ValidationLimits& limits);
  ~ValidationBudget();  // Close()
  ValidationBudget(const ValidationBudget&) = delete;
  ValidationBudget& operator=(const ValidationBudget&) = delete;

  const Context& ctx() const;
  void BeginCreation();
  void BeginExecution();
  void Expire(int phase);
  void Close();
  int Phase() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The text a validation time-out carries for the budget context's cause:
// "engine_validation_canceled" when the cause is (or wraps) a plain cancellation, else
// "engine_validation_deadline_exceeded".
Error ValidationTimeoutError(const std::optional<Error>& cause);

// What a validation returns in full: its outcome, the progress record and, for a time-out,
// the budget context's cause. Callers of Validate see only `status`.
struct ValidationReport {
  Status status;
  ValidationProgress progress;
  std::optional<Error> timeout_cause;
};

// Whole milliseconds of a duration, truncated.
int64_t WholeMilliseconds(Duration d);

}  // namespace vantora::engine
