/*
 * Keeps one optional start time for the whole process and judges its age on each read, so a mark
 * expires without a timer.
 */
#include "ui/update/install_guard.h"

#include <optional>

namespace vantora::ui::update {
namespace {

struct Mark {
  Clock* clock = nullptr;
  std::optional<WallTime> began;

  WallTime Now() const { return (clock != nullptr ? *clock : Clock::System()).Now(); }
};

Mark& State() {
  static Mark mark;
  return mark;
}

}  // namespace

// Marks do not nest: a second begin restarts the lifetime, and a single end clears it.
void UpdateInstallGuard::begin() { State().began = State().Now(); }

bool UpdateInstallGuard::isActive() {
  Mark& mark = State();
  if (!mark.began) return false;
  // At exactly 15 minutes the mark is already gone.
  if (mark.Now() - *mark.began >= kLifetime) {
    mark.began.reset();
    return false;
  }
  return true;
}

void UpdateInstallGuard::end() { State().began.reset(); }

void UpdateInstallGuard::setClockForTesting(Clock* clock) {
  State().clock = clock;
  State().began.reset();
}

}  // namespace vantora::ui::update
