// The wake handle as an eventfd: one write of 1 keeps it readable, since nobody reads it.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "client/runtime/internal/context/wake_handle.h"

namespace vantora::context_internal {

WakeHandle CreateWake() { return WakeHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void SetWake(WakeHandle wake) {
  if (!wake.valid()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake.native(), &one, sizeof(one));
}

void CloseWake(WakeHandle wake) {
  if (wake.valid()) ::close(wake.native());
}

}  // namespace vantora::context_internal
