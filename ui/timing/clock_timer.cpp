/*
 * Arms a one-shot timer on the clock and passes its firing to the UI thread, where the generation
 * taken at arming decides whether it still counts.
 */
#include "ui/timing/clock_timer.h"

#include <QCoreApplication>

namespace vantora::ui::timing {

ClockTimer::ClockTimer(Clock* clock) : clock_(clock), state_(std::make_shared<State>()) {}

ClockTimer::~ClockTimer() { Stop(); }

void ClockTimer::Start(Duration delay, std::function<void()> fire) {
  Stop();
  const uint64_t generation = state_->generation;
  std::weak_ptr<State> alive = state_;
  clock_id_ = clock_->StartTimer(clock_->Steady() + delay, [this, alive, generation, fire] {
    // The weak state is only locked on the UI thread, where the timer lives and dies.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, generation, fire] {
          if (alive.lock()) Fire(generation, fire);
        },
        Qt::QueuedConnection);
  });
}

void ClockTimer::Stop() {
  if (clock_id_) clock_->CancelTimer(*clock_id_);
  clock_id_.reset();
  // Raised even with nothing pending: a firing already queued cannot be cancelled, so it must
  // become stale.
  ++state_->generation;
}

void ClockTimer::Fire(uint64_t generation, const std::function<void()>& fire) {
  if (generation != state_->generation) return;
  // Cleared before `fire` runs, so the callback may call Start again.
  clock_id_.reset();
  ++state_->generation;
  fire();
}

}  // namespace vantora::ui::timing
