/*
 * Scans a core's test output for known phrases and runs the clock of that test.
 * ValidationProgressWriter gathers facts from its callers under one mutex, and Snapshot hands out
 * a copy that ValidationProgressJson can turn into text. ValidationBudget arms one phase timer at
 * a time: BeginCreation first, then BeginExecution, with Expire or Close as the end. Phase changes
 * are made under the mutex, while the contexts are cancelled after it is released.
 * ValidationTimeoutError maps the context's cause to the error that is reported.
 */
#include "client/runtime/engine/core/validation.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/core/errors.h"

namespace vantora::engine {
namespace {

struct Marker {
  std::string_view text;
  bool ValidationProgress::*flag;
};

// The first phrase is a prefix of the second, so output with the longer one sets both flags.
// Phrases must be lower-case, because the text is lowered before the search, and must fit the kept
// tail: the longest has 30 characters, well under kOutputTailBytes.
constexpr Marker kMarkers[] = {
    {"initial configuration", &ValidationProgress::ConfigurationStarted},
    {"initial configuration complete", &ValidationProgress::ConfigurationComplete},
    {"test is successful", &ValidationProgress::TestSuccessful},
    {"download", &ValidationProgress::DownloadReferenced},
    {"mmdb", &ValidationProgress::MMDBReferenced},
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int64_t WholeMilliseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string ValidationProgressJson(const ValidationProgress& p) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // members in the text.
  nlohmann::ordered_json j;
  j["exited"] = p.Exited;
  j["configurationStarted"] = p.ConfigurationStarted;
  j["configurationComplete"] = p.ConfigurationComplete;
  j["testSuccessful"] = p.TestSuccessful;
  j["downloadReferenced"] = p.DownloadReferenced;
  j["mmdbReferenced"] = p.MMDBReferenced;
  j["capturedBytes"] = p.CapturedBytes;
  j["overflow"] = p.Overflow;
  j["payloadBytes"] = p.PayloadBytes;
  j["stdinBytes"] = p.StdinBytes;
  j["stdinEOF"] = p.StdinEOF;
  if (!p.Stage.empty()) j["stage"] = p.Stage;
  j["verifyMilliseconds"] = p.VerifyMilliseconds;
  j["prepareMilliseconds"] = p.PrepareMilliseconds;
  j["startMilliseconds"] = p.StartMilliseconds;
  j["waitMilliseconds"] = p.WaitMilliseconds;
  j["userMilliseconds"] = p.UserMilliseconds;
  j["systemMilliseconds"] = p.SystemMilliseconds;
  j["creationLimitMilliseconds"] = p.CreationLimitMilliseconds;
  j["executionLimitMilliseconds"] = p.ExecutionLimitMilliseconds;
  j["totalLimitMilliseconds"] = p.TotalLimitMilliseconds;
  return j.dump();
}

void ValidationProgressWriter::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // After 30000 captured bytes room is 2768: a chunk of 70008 bytes sets Overflow and only its
  // first 2768 are searched. A chunk that fits exactly does not set Overflow.
  size_t room = kMaxCapturedOutput - static_cast<size_t>(progress_.CapturedBytes);
  if (chunk.size() > room) progress_.Overflow = true;
  std::string_view taken = chunk.substr(0, std::min(room, chunk.size()));
  if (taken.empty()) return;
  progress_.CapturedBytes += static_cast<int64_t>(taken.size());
  std::string text = std::move(tail_);
  text.reserve(text.size() + taken.size());
  for (char c : taken) text.push_back(Lower(c));
  for (const Marker& m : kMarkers) {
    if (!(progress_.*m.flag) && text.find(m.text) != std::string::npos) progress_.*m.flag = true;
  }
  tail_ = text.size() > kOutputTailBytes ? text.substr(text.size() - kOutputTailBytes) : text;
}

void ValidationProgressWriter::AddStdin(size_t bytes) {
  std::lock_guard lock(mu_);
  progress_.StdinBytes += static_cast<int64_t>(bytes);
}

void ValidationProgressWriter::SetStdinEof() {
  std::lock_guard lock(mu_);
  progress_.StdinEOF = true;
}

ValidationProgress ValidationProgressWriter::Snapshot(bool exited) {
  std::lock_guard lock(mu_);
  // With the tail gone, a phrase whose first half came before the snapshot is not recognised
  // afterwards; flags already set stay set.
  tail_.clear();
  ValidationProgress copy = progress_;
  copy.Exited = exited;
  return copy;
}

struct ValidationBudget::State : std::enable_shared_from_this<State> {
  State(const Context& caller, const ValidationLimits& l)
      : limits(l), total(WithTimeout(caller, l.total)), budget(WithCancel(total.ctx)) {}

  ValidationLimits limits;
  // Must stay declared before budget: members are built in this order, and budget derives from
  // total.ctx.
  ScopedContext total;   // the deadline of the whole validation
  ScopedContext budget;  // cancelled by the budget with a cause
  std::mutex mu;
  uint64_t timer = 0;  // pending phase timer id, 0 when none
  int phase = 0;

  Clock& clock() const { return budget.ctx.clock(); }

  // Called with `mu` held. The timer may fire before its id is stored; Expire checks the phase,
  // so that is harmless.
  void ArmLocked(Duration after, int for_phase) {
    // A weak pointer keeps a pending timer from holding the state alive; a timer that fires after
    // the budget is gone does nothing.
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock().StartTimer(clock().Steady() + after, [weak, for_phase] {
      if (auto s = weak.lock()) s->Expire(for_phase);
    });
  }

  void BeginCreation() {
    std::lock_guard lock(mu);
    if (phase != 0 || budget.ctx.Done()) return;
    phase = 1;
    ArmLocked(limits.creation, 1);
  }

  void BeginExecution() {
    bool expired = false;
    {
      std::lock_guard lock(mu);
      if (phase != 1 || budget.ctx.Done()) return;
      // A creation timer that can no longer be cancelled has used up its limit, even if its Expire
      // call is still waiting for mu. The phase then goes straight to 3, so that Expire finds a
      // mismatch and returns, and this call cancels the context in its place.
      bool stopped = clock().CancelTimer(timer);
      timer = 0;
      if (stopped) {
        phase = 2;
        ArmLocked(limits.execution, 2);
      } else {
        phase = 3;
        expired = true;
      }
    }
    if (expired) budget.cancel.Cancel(DeadlineExceededError());
  }

  void Expire(int for_phase) {
    {
      std::lock_guard lock(mu);
      if (phase != for_phase) return;
      phase = 3;
      timer = 0;
    }
    budget.cancel.Cancel(DeadlineExceededError());
  }

  void Close() {
    uint64_t pending = 0;
    {
      std::lock_guard lock(mu);
      phase = 3;
      // Taking the id out under mu means a second Close, such as the destructor's after an
      // explicit one, finds 0 and has no timer to cancel.
      pending = std::exchange(timer, 0);
    }
    if (pending != 0) clock().CancelTimer(pending);
    budget.cancel.Cancel();
    total.cancel.Cancel();
  }
};

ValidationBudget::ValidationBudget(const Context& caller, const ValidationLimits& limits)
    : state_(std::make_shared<State>(caller, limits)) {}

ValidationBudget::~ValidationBudget() { Close(); }

const Context& ValidationBudget::ctx() const { return state_->budget.ctx; }

int ValidationBudget::Phase() const {
  std::lock_guard lock(state_->mu);
  return state_->phase;
}

void ValidationBudget::BeginCreation() { state_->BeginCreation(); }
void ValidationBudget::BeginExecution() { state_->BeginExecution(); }
void ValidationBudget::Expire(int phase) { state_->Expire(phase); }
void ValidationBudget::Close() { state_->Close(); }

Error ValidationTimeoutError(const std::optional<Error>& cause) {
  if (cause && cause->Is(kContextCanceled)) {
    return Error(kEngineValidationCanceled);
  }
  return Error(kEngineValidationDeadlineExceeded);
}

}  // namespace vantora::engine
