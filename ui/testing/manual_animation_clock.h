// Test support: Qt animations on a clock the test moves by hand, so an animation's length is
// checked exactly instead of against the wall clock of a busy machine.
#pragma once

#include <QAnimationDriver>
#include <QCoreApplication>
#include <QVariantAnimation>

namespace vantora::ui::testing {

// Drives every Qt animation of the process while it exists.
class ManualAnimationClock : public QAnimationDriver {
 public:
  // While the driver is stopped Qt times a newly started animation by the wall clock, so a
  // never-ending animation keeps it running: every animation then starts on this clock. (Not a
  // pause: while only pauses run, Qt stops the driver and waits on a real timer.)
  ManualAnimationClock() {
    install();
    keeper_.setStartValue(0.0);
    keeper_.setEndValue(1.0);
    keeper_.setDuration(1000);
    keeper_.setLoopCount(-1);
    keeper_.start();
    for (int pass = 0; pass < 10 && !isRunning(); ++pass) QCoreApplication::processEvents();
  }
  ~ManualAnimationClock() override {
    keeper_.stop();
    uninstall();
  }

  // Time since Qt last started the driver, which is when its animation timers count from.
  qint64 elapsed() const override { return now_ms_; }

  // Lets animations started since the last call join the clock (Qt starts them through posted
  // events), then moves the clock by `ms` and brings every running animation to the new time.
  void Advance(qint64 ms) {
    // Qt registers a started animation through a queued call.
    QCoreApplication::processEvents();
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
  QVariantAnimation keeper_;
};

}  // namespace vantora::ui::testing
