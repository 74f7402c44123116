#include "testing/engines/private_loopback.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vantora::testing {
namespace {

// Set once Isolate has moved the program into a namespace of its own with its loopback up.
bool private_loopback_isolated = false;

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

void Isolate() {
  int previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) return;
  if (::unshare(CLONE_NEWNET) != 0) {
    // Ports picked by listen-then-close can then be taken by another run: say so, so that a
    // test failing on a taken port is explained.
    std::fprintf(stderr, "private loopback: no network namespace of our own (%s)\n",
                 std::strerror(errno));
  } else if (!BringLoopbackUp()) {
    // A namespace without a working loopback is worse than the shared one.
    std::fprintf(stderr, "private loopback: the loopback does not come up (%s)\n",
                 std::strerror(errno));
    (void)::setns(previous, CLONE_NEWNET);
  } else {
    private_loopback_isolated = true;
  }
  ::close(previous);
}

}  // namespace

void UsePrivateLoopback() {
  static std::once_flag once;
  std::call_once(once, Isolate);
}

bool HasPrivateLoopback() {
  UsePrivateLoopback();
  return private_loopback_isolated;
}

}  // namespace vantora::testing
