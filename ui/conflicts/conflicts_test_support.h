// Test support for the conflict tests: a resolver clock whose waits end at once, and the fake
// core's transport options from another test folder.
#pragma once

#include <QTimer>
#include <chrono>
#include <functional>

#include "ui/conflicts/vuru_conflict_resolver.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::conflicts::testing {

// Time passes only when the resolver waits; every wait ends at once, on the event loop.
class ManualResolverClock : public ResolverClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    now_ += delay;
    waited += delay;
    QTimer::singleShot(0, std::move(fn));
  }
  std::chrono::milliseconds waited{0};

 private:
  std::chrono::steady_clock::time_point now_{};
};

// The transport options of `core` with the fake core of the vuru tests.
inline vuru::NativeVuruVpnTransport::Options FakeCoreOptions(
    const vuru::testing::CoreFixture& core) {
  vuru::NativeVuruVpnTransport::Options options = core.Options();
  options.core_executable =
      QString::fromUtf8(VANTORA_TEST_BINARY_DIR "/ui/vuru/vantora_ui_fake_core");
  return options;
}

}  // namespace vantora::ui::conflicts::testing
