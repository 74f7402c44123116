// The one line vantora-guard prints: how far a run came and, on failure, the code of the step
// that stopped it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantora::guardtool {

inline constexpr std::string_view kReportScope = "offline_crash_guard";

struct GuardReport {
  int64_t schema = 1;
  std::string scope{kReportScope};
  // The mode as given, also when it is not one the program knows.
  std::string mode;
  bool journal_present = false;
  // The recorded guard's state in the firewall; left out while empty.
  std::string inventory;
  int64_t candidates = 0;
  bool released = false;
  // Left out while empty.
  std::string blocker;
};

// The compact JSON object in the fixed key order with "<", ">" and "&" escaped, followed by a
// line feed. Bytes of the mode that are not UTF-8 are written as U+FFFD, so the line is always
// valid JSON.
std::string WriteGuardReport(const GuardReport& report);

}  // namespace vantora::guardtool
