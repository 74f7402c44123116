// The diagnostics console's asynchronous steps: a `Task<T>` is one operation that completes once,
// on the UI thread, with a value or a `ConsoleError`. Tasks are coroutines that start at once; a
// task may be awaited by any number of coroutines (a kept pending result is shared), and awaiting
// a task that failed ends the awaiting coroutine with the same error, so a failure travels up the
// chain of callers without being written out at every step. `Catch` awaits without that: it gives
// the outcome to look at. Leaf steps (a child process, a timer) settle a `TaskSource`.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"

namespace vantora::ui::console {

// What kind of failure a step reported. `kTracked` is the tracked path's own failure (its code is
// one of that path's codes); the others are the plain host control's failures and the failures of
// starting a child, which the tracked facade and the start-up gate treat as foreign.
enum class ErrorKind {
  kTracked,     // a failure code of the tracked proxy path
  kFileSystem,  // the program or the service folder is missing
  kFormat,      // a request or a reply breaks the exchange's format
  kTimeout,     // a budget ran out
  kStart,       // a child could not be started
};

struct ConsoleError {
  ErrorKind kind = ErrorKind::kTracked;
  std::string code;

  bool tracked() const { return kind == ErrorKind::kTracked; }
  bool IsTracked(std::string_view wanted) const { return tracked() && code == wanted; }
  bool operator==(const ConsoleError&) const = default;
};

inline std::unexpected<ConsoleError> Failure(ErrorKind kind, std::string code) {
  return std::unexpected(ConsoleError{kind, std::move(code)});
}
inline ConsoleError TrackedError(std::string code) { return {ErrorKind::kTracked, std::move(code)}; }
inline std::unexpected<ConsoleError> TrackedFailure(std::string code) {
  return Failure(ErrorKind::kTracked, std::move(code));
}

template <class T>
using Outcome = std::expected<T, ConsoleError>;

template <class T>
class Task;

namespace detail {

template <class T>
struct TaskState {
  std::optional<Outcome<T>> result;
  std::vector<std::function<void()>> waiters;

  void Settle(Outcome<T> outcome) {
    if (result) return;  // a task completes once
    result = std::move(outcome);
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& wake : waiting) wake();
  }
  void OnSettled(std::function<void()> wake) {
    if (result) {
      wake();
      return;
    }
    waiters.push_back(std::move(wake));
  }
};

template <class T>
struct PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  // Faults are not failures: a throw inside a console step is a programming error.
  void unhandled_exception() noexcept { std::terminate(); }
  void return_value(Outcome<T> outcome) { state->Settle(std::move(outcome)); }
  // Ends this coroutine with an error raised by a task it awaited.
  void Fail(const ConsoleError& error) { state->Settle(std::unexpected(error)); }
};

// Awaits a task; a failure ends the awaiting coroutine (it is destroyed, its own task failed).
template <class T>
struct PropagatingAwaiter {
  std::shared_ptr<TaskState<T>> state;

  bool await_ready() const noexcept { return state->result && state->result->has_value(); }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> awaiting) {
    state->OnSettled([state = state, awaiting] {
      if (state->result->has_value()) {
        awaiting.resume();
        return;
      }
      ConsoleError error = state->result->error();
      awaiting.promise().Fail(error);
      awaiting.destroy();
    });
  }
  T await_resume() const {
    if constexpr (!std::is_void_v<T>) return **state->result;
  }
};

// Awaits a task and gives its outcome, success or failure.
template <class T>
struct CatchingAwaiter {
  std::shared_ptr<TaskState<T>> state;

  bool await_ready() const noexcept { return state->result.has_value(); }
  void await_suspend(std::coroutine_handle<> awaiting) {
    state->OnSettled([awaiting] { awaiting.resume(); });
  }
  Outcome<T> await_resume() const { return *state->result; }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase<T> {
    Task get_return_object() { return Task(this->state); }
  };

  // A task that is already complete.
  static Task Ready(Outcome<T> outcome) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->Settle(std::move(outcome));
    return Task(state);
  }

  bool done() const { return state_->result.has_value(); }
  // Only once done.
  const Outcome<T>& outcome() const { return *state_->result; }
  // Runs `then` once the task is complete (at once when it already is).
  void Then(std::function<void(const Outcome<T>&)> then) const {
    state_->OnSettled([state = state_, then = std::move(then)] { then(*state->result); });
  }
  // Two tasks are the same pending result.
  bool operator==(const Task& other) const { return state_ == other.state_; }

  detail::PropagatingAwaiter<T> operator co_await() const { return {state_}; }

 private:
  template <class U>
  friend class TaskSource;
  template <class U>
  friend detail::CatchingAwaiter<U> Catch(const Task<U>& task);
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// `co_await Catch(task)` gives the task's outcome instead of ending the caller on a failure.
template <class T>
detail::CatchingAwaiter<T> Catch(const Task<T>& task) {
  return {task.state_};
}

// The settling end of a leaf task.
template <class T>
class TaskSource {
 public:
  TaskSource() : state_(std::make_shared<detail::TaskState<T>>()) {}
  Task<T> task() const { return Task<T>(state_); }
  void Settle(Outcome<T> outcome) const { state_->Settle(std::move(outcome)); }
  bool settled() const { return state_->result.has_value(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Time as the console's steps see it: the polls, the 5 s wait for a private host and the request
// budgets all read this, so tests drive them with a manual clock. A sleep ends on the UI thread.
class ConsoleClock {
 public:
  explicit ConsoleClock(Clock& clock) : clock_(clock) {}
  SteadyTime Now() const { return clock_.Steady(); }
  // Completes `delay` after now, later on the UI thread's event loop.
  Task<void> Sleep(std::chrono::milliseconds delay) const;

 private:
  Clock& clock_;
};

// The console over the system clock.
ConsoleClock& SystemConsoleClock();

}  // namespace vantora::ui::console
