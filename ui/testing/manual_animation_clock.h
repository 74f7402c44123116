// Test support: Qt animations on a clock the test moves by hand, so an animation's length is
// checked exactly instead of against the wall clock of a busy machine.
#pragma once

#include <QAnimationDriver>
#include <QCoreApplication>

namespace vantora::ui::testing {

// Drives every Qt animation of the process while it exists.
class ManualAnimationClock : public QAnimationDriver {
 public:
  ManualAnimationClock() { install(); }
  ~ManualAnimationClock() override { uninstall(); }

  // Time since Qt last started the driver, which is when its animation timers count from.
  qint64 elapsed() const override { return now_ms_; }

  // Lets animations started since the last call join the clock (Qt starts them through posted
  // events), then moves the clock by `ms` and brings every running animation to the new time.
  void Advance(qint64 ms) {
    for (int pass = 0; pass < 10 && !isRunning(); ++pass) QCoreApplication::processEvents();
    now_ms_ += ms;
    advance();
  }

 protected:
  void start() override {
    now_ms_ = 0;
    QAnimationDriver::start();
  }

 private:
  qint64 now_ms_ = 0;
};

}  // namespace vantora::ui::testing
