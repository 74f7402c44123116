// The Linux half of the random source: the kernel's getrandom.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/ids/system_random.h"

namespace vantora::ids::ids_internal {

Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 33554431 bytes per call and may be interrupted; loop until full.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return Error::WithText(std::string(kRandomSourceFailed),
                             std::string(kRandomSourceFailed) + ": getrandom: " + strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

}  // namespace vantora::ids::ids_internal
