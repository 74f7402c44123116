/*
 * Answers yes for effective uid 0 and otherwise asks libcap whether CAP_NET_ADMIN is effective.
 */
#include "client/runtime/platform/identity/elevation.h"

#include <sys/capability.h>
#include <unistd.h>

namespace vantora::platform {

bool IsElevated() {
  if (geteuid() == 0) return true;
  cap_t caps = cap_get_proc();
  // Capabilities that cannot be read count as not elevated.
  if (caps == nullptr) return false;
  cap_flag_value_t value = CAP_CLEAR;
  bool elevated = cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &value) == 0 && value == CAP_SET;
  cap_free(caps);
  return elevated;
}

}  // namespace vantora::platform
