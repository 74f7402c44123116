// Polls a condition every few milliseconds until it holds or a real-time limit passes: for tests
// that wait on another process, where no event can be awaited. A condition that comes returns at
// once; the limit only ends a wait for one that never comes, so it is wide enough that a heavily
// loaded machine never runs it out.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vantora::testing {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace vantora::testing
