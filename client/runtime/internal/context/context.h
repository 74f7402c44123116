// Cancellation and deadlines for every blocking call. A Context is a cheap handle on shared
// state; children end when their parent ends. Waits on sockets and pipes also watch Wake().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/wake_handle.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora {

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

Error CanceledError();
Error DeadlineExceededError();

struct ContextState;

class Context {
 public:
  // A context that never ends, on the system clock (or the given clock, for tests).
  static Context Background();
  static Context Background(Clock& clock);

  bool Done() const;
  // False only for a background context, which nothing can end; every derived context can end
  // (by its cancel, its deadline or its parent's end).
  bool CanEnd() const;
  // "context canceled" or "context deadline exceeded" once done; nothing before.
  std::optional<Error> Err() const;
  // Ok while running, else Err().
  Status Check() const;
  // The cause given to the cancel, or Err() when none was given.
  std::optional<Error> Cause() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (zero when past), or nothing without a deadline.
  std::optional<Duration> Remaining() const;
  Clock& clock() const;

  // A handle that becomes (and stays) ready when the context ends, made on first use (invalid
  // when the system had none to give). Owned by the context: valid while the context lives.
  WakeHandle Wake() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` of real time passes; true when it ended.
  bool WaitFor(Duration d) const;

  // Registers `fn` to run once when the context ends (at once, on this thread, when it already
  // has). Returns an id for RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  const std::shared_ptr<ContextState>& state() const { return state_; }

 static Context FromState(std::shared_ptr<ContextState> s);
  static void RemoveHook(const std::shared_ptr<ContextState>& s, uint64_t id);

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

// Owns the right to cancel one derived context. Cancels it (with "context canceled") when
// destroyed, so a scope never leaks a live child.
class CancelScope {
 public:
  CancelScope() = default;
  explicit CancelScope(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  CancelScope(CancelScope&&) noexcept = default;
  CancelScope& operator=(CancelScope&& other) noexcept;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

  void Cancel() const;
  void Cancel(const Error& cause) const;
  // Gives up the right to cancel on destruction (the context then ends with its parent).
  void Release() { state_.reset(); }

 private:
  std::shared_ptr<ContextState> state_;
};

struct ScopedContext {
  Context ctx;
  CancelScope cancel;
};

ScopedContext WithCancel(const Context& parent);
ScopedContext WithTimeout(const Context& parent, Duration timeout);
ScopedContext WithDeadline(const Context& parent, SteadyTime deadline);

// Sleeps for `d` on the context's clock; returns the context's error when it ends first.
Status SleepFor(const Context& ctx, Duration d);

}  // namespace vantora
