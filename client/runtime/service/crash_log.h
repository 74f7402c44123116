// Reading how the host ended from service-host.log: the fatal block of an unrecoverable fault
// (a "panic:" or "fatal error:" line, or one naming SIGSEGV or SIGABRT, then one block per task
// opened by "goroutine " lines) and the host's last "runHost fatal:" error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantora::service {

// Masks secrets in log text before it leaves the machine (addresses, links, tokens, keys…).
using LogMasker = std::function<std::string(std::string_view)>;

// Text that has to leave the machine, masked; without a masker nothing of it is kept.
std::string MaskLogText(const LogMasker& mask, std::string_view text);

struct ServiceCrashParse {
  std::string fatal_line;
  std::string top_frame;
  std::string signature;
  std::string trace_tail;
  bool found = false;
};

inline constexpr size_t kMaxCrashTraceBytes = 65536;
inline constexpr std::string_view kUngracefulFatalLine =
    "service terminated unexpectedly without clean exit";
inline constexpr std::string_view kUngracefulTopFrame = "SCM 7031 ungraceful termination";

// The four texts are masked with `mask` before they are returned.
ServiceCrashParse parseServiceCrashFromLog(std::string_view log, const LogMasker& mask);

// The trimmed text after the last "runHost fatal: " (or, on a line without it,
// "runHost error: "), scanning from the last line; empty when there is none. Not masked.
std::string extractRunHostError(std::string_view log);

}  // namespace vantora::service
