/*
 * Polls standard input beside two descriptors, draining it so that its end shows up as a read of
 * 0.
 */
#include "testing/demo/input_end.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vantora::testing::demo {

bool WaitForInputEndOr(int fd, int also) {
  pollfd waits[3] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}, {also, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested first, so a ready descriptor wins over input ending in the same poll; hang-ups and
    // errors count too.
    if (waits[1].revents != 0 || waits[2].revents != 0) return true;
    if (waits[0].revents != 0) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) return false;
    }
  }
}

}  // namespace vantora::testing::demo
