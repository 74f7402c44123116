// runHost: builds the resident host, publishes its token file, serves the control pipe until it
// is told to stop, and takes everything down again in a fixed order.
#pragma once

#include "client/runtime/internal/errors/error.h"

namespace vantora::core {

enum class HostVerb {
  kUser,     // --host: a user-level host, always in the legacy network mode
  kService,  // --service-host: the service wrapper's child; stops when its standard input ends
};

inline constexpr std::string_view kHostTokenPathRequired = "host_token_path_required";
inline constexpr std::string_view kHostExecutableUnavailable = "host_executable_unavailable";
inline constexpr std::string_view kHostListenerJoinUnconfirmed = "host_listener_join_unconfirmed";

// Runs until stopped. Nothing after a clean stop; otherwise every failure of start or stop,
// joined into one error with one line per failure. The stop has 100 s in all: when a step of it
// is still running then (or the accept loop does not return after the server's close), the
// failures are reported as by ReportRunHostFatal and the process ends with exit code 1 without
// waiting for it.
Status runHost(HostVerb verb);

// Writes "<time> runHost fatal: <error text>" and a line feed to standard error in one write.
void ReportRunHostFatal(const Error& error);

}  // namespace vantora::core
