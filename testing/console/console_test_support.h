// Test support for the diagnostics console's transports and clients: a manual clock the console
// reads, awaiting a console task on the UI thread's event loop, and moving the clock on one poll
// at a time while a console step waits in a polling loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include <QString>

#include "testing/support/due_time_clock.h"
#include "ui/console/console_task.h"
#include "ui/testing/qt_wait.h"

namespace vantora::ui::console::testing {

// The console's clock over a manual clock of the test's own.
struct TestConsoleClock {
  vantora::testing::DueTimeClock manual;
  ConsoleClock console{manual};

  SteadyTime Now() const { return manual.Steady(); }
};

// A UTF-8 literal (the console's Russian texts) as a QString.
inline QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// `base` with the members of `fields` set over it.
inline nlohmann::json With(nlohmann::json base, const nlohmann::json& fields) {
  base.update(fields);
  return base;
}

// Runs the event loop until `task` is done; the limit only ends a test whose task never ends.
template <class T>
Outcome<T> Await(const Task<T>& task) {
  if (!ui::testing::WaitUntil([&] { return task.done(); }, 120000)) {
    ADD_FAILURE() << "the console task did not end";
    return std::unexpected(ConsoleError{ErrorKind::kTracked, "test_wait_expired"});
  }
  return task.outcome();
}

// Moves the clock on by `poll` each time a sleep due exactly one poll on is pending, calling
// `at_step` with the time reached, until `task` ends or the time reaches `until`.
template <class T>
void StepPolls(TestConsoleClock& clock, const Task<T>& task, std::chrono::milliseconds poll,
               SteadyTime until, const std::function<void(SteadyTime)>& at_step = {}) {
  while (!task.done() && clock.Now() < until) {
    const SteadyTime next = clock.Now() + poll;
    bool waiting = ui::testing::WaitUntil(
        [&] {
          return task.done() ||
                 clock.manual.WaitForTimerDue(next, std::chrono::milliseconds(0));
        },
        120000);
    ASSERT_TRUE(waiting) << "the console step did not begin its next poll";
    if (task.done()) return;
    clock.manual.Advance(poll);
    if (at_step) at_step(clock.Now());
  }
}

}  // namespace vantora::ui::console::testing
