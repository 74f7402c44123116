// The real-time deadline the labs give a socket call that must end `d` from now.
#pragma once

#include <chrono>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::managedtun::lab {

inline platform::net::RealDeadline DeadlineIn(Duration d) {
  return std::chrono::steady_clock::now() + d;
}

}  // namespace vantora::managedtun::lab
