// The process-wide mark that an update install is under way: set when the service takes an
// update job or the program launches an installer, cleared when that ends. The crash report
// service and the session client's status errors stay quiet while it holds. A mark older than
// 15 minutes counts as gone, so a lost `end` cannot silence them for good. Read and written on
// the UI thread only.
#pragma once

#include <chrono>

#include "client/runtime/internal/context/clock.h"

namespace vantora::ui::update {

class UpdateInstallGuard {
 public:
  UpdateInstallGuard() = delete;

  static constexpr std::chrono::minutes kLifetime{15};

  static void begin();
  // True while a mark younger than kLifetime exists; reading an older one clears it.
  static bool isActive();
  static void end();

  // Tests only: the clock the mark is read on (nullptr: the system clock), and no mark.
  static void setClockForTesting(Clock* clock);
};

}  // namespace vantora::ui::update
