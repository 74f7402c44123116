#include "testing/demo/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "client/runtime/internal/ids/random.h"
#include "testing/demo/input_end.h"

namespace vantora::testing::demo {
namespace {

constexpr uint16_t kGatewayPort = 443;
// The relay's addresses: 127.86.x.y, x and y from 1 to 254, tried at random until one is free.
constexpr uint8_t kRelayNet = 86;
constexpr int kAddressTries = 64;

int RelayFail(const std::string& what) {
  std::cerr << "vantora-demo-service relay: " << what << "\n";
  return 1;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

using SteadyTime = std::chrono::steady_clock::time_point;

// The wait for one poll: the idle bound, or what is left of the connection's lifetime when that
// is less; 0 once the lifetime is over.
int WaitMs(std::chrono::milliseconds idle, SteadyTime ends) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ends - std::chrono::steady_clock::now());
  const int64_t wait = std::max<int64_t>(std::min(idle.count(), left.count()), 0);
  return static_cast<int>(std::min<int64_t>(wait, INT32_MAX));
}

// Writes all of `bytes`; false when the peer is gone, took nothing for the idle bound, or the
// connection's lifetime ended first: a peer that sends and never reads must not hold the carrying
// thread in a send for good.
bool SendAll(int fd, const char* bytes, size_t size, std::chrono::milliseconds idle,
             SteadyTime ends) {
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait_ms = WaitMs(idle, ends);
      if (wait_ms == 0) return false;  // the lifetime is over
      pollfd room{fd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;  // nothing taken for the whole bound
      continue;
    }
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Carries one connection both ways until both directions have ended, one side fails, nothing
// moved for the idle bound (neither waiting for bytes nor waiting for a side to take them), or
// the connection has lasted its lifetime, however busy it is.
void Carry(int client, const RelayLimits& limits) {
  const SteadyTime ends = std::chrono::steady_clock::now() + limits.lifetime;
  const int gateway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kGatewayPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (gateway < 0 || ::connect(gateway, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::cerr << "vantora-demo-service relay: " << Errno("connect to the demo service") << "\n";
    if (gateway >= 0) ::close(gateway);
    ::close(client);
    return;
  }
  const int fds[2] = {client, gateway};
  pollfd ends_of[2] = {{client, POLLIN, 0}, {gateway, POLLIN, 0}};
  bool open[2] = {true, true};
  std::array<char, 16384> buffer;
  while (open[0] || open[1]) {
    const int wait_ms = WaitMs(limits.idle, ends);
    if (wait_ms == 0) break;  // the lifetime is over
    const int ready = ::poll(ends_of, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;  // idle for the whole bound, or the lifetime is over
    bool failed = false;
    for (int side = 0; side < 2; ++side) {
      if (!open[side] || ends_of[side].revents == 0) continue;
      const int other = fds[1 - side];
      const ssize_t n = ::recv(fds[side], buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (!SendAll(other, buffer.data(), static_cast<size_t>(n), limits.idle, ends)) {
          failed = true;
        }
        continue;
      }
      if (n < 0) {
        failed = true;
        continue;
      }
      // This side has finished sending: so does the relay towards the other.
      open[side] = false;
      ends_of[side].fd = -1;
      ::shutdown(other, SHUT_WR);
    }
    if (failed) break;
  }
  ::close(client);
  ::close(gateway);
}

// A listening socket on port 443 of a free loopback address; -1 when none could be had. It does
// not block: a connection can go between the wait that saw it and the accept.
int ListenOnFreeLoopback(std::string& address) {
  for (int attempt = 0; attempt < kAddressTries; ++attempt) {
    uint8_t random[2];
    if (!ids::RandomBytes(random)) return -1;
    const uint8_t x = static_cast<uint8_t>(1 + random[0] % 254);
    const uint8_t y = static_cast<uint8_t>(1 + random[1] % 254);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kGatewayPort);
    at.sin_addr.s_addr = htonl((127u << 24) | (uint32_t{kRelayNet} << 16) | (uint32_t{x} << 8) | y);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 64) == 0) {
      address = "127." + std::to_string(kRelayNet) + "." + std::to_string(x) + "." +
                std::to_string(y);
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (error != EADDRINUSE) {
      errno = error;
      return -1;
    }
  }
  errno = EADDRINUSE;
  return -1;
}

}  // namespace

int RunRelay(pid_t demo, uid_t account, const RelayLimits& limits) {
  if (::geteuid() != 0) return RelayFail("runs as root (it listens on port 443)");
  const std::string ns_path = "/proc/" + std::to_string(demo) + "/ns/net";
  const int demo_ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (demo_ns < 0) return RelayFail(Errno(ns_path.c_str()));
  struct stat theirs{};
  struct stat ours{};
  if (::fstat(demo_ns, &theirs) != 0 || ::stat("/proc/self/ns/net", &ours) != 0 ||
      theirs.st_ino == ours.st_ino) {
    return RelayFail("the demo service does not run in a network namespace of its own");
  }
  const passwd* entry = ::getpwuid(account);
  if (entry == nullptr) return RelayFail("no account " + std::to_string(account));
  const gid_t group = entry->pw_gid;

  std::string address;
  const int listener = ListenOnFreeLoopback(address);
  if (listener < 0) return RelayFail(Errno("no free loopback address for port 443"));
  // The listening socket stays in the machine's network; every connection made from here on is
  // made in the demo service's.
  if (::setns(demo_ns, CLONE_NEWNET) != 0) return RelayFail(Errno("enter the demo's network"));
  ::close(demo_ns);
  if (account != 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
       ::setresuid(account, account, account) != 0)) {
    return RelayFail(Errno("give up root"));
  }
  std::cout << "relay " << address << std::endl;

  // Until standard input ends (the run that started it is gone); at the cap the listener is left
  // alone until a connection ends.
  const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended < 0) return RelayFail(Errno("eventfd"));
  // Shared with the carrying threads, which may outlive this function while the program ends.
  auto carried = std::make_shared<std::atomic<size_t>>(0);
  // Out of descriptors below the cap: wait for a connection to end as at the cap.
  bool starved = false;
  for (;;) {
    const bool room = !starved && carried->load() < limits.max_connections;
    if (!WaitForInputEndOr(room ? listener : -1, ended)) break;
    uint64_t count = 0;
    if (::read(ended, &count, sizeof count) > 0) starved = false;
    if (!room) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if ((errno == EMFILE || errno == ENFILE) && carried->load() > 0) starved = true;
      continue;
    }
    carried->fetch_add(1);
    std::thread([client, limits, carried, ended] {
      Carry(client, limits);
      carried->fetch_sub(1);
      const uint64_t one = 1;
      (void)::write(ended, &one, sizeof one);
    }).detach();
  }
  ::close(listener);
  return 0;
}

}  // namespace vantora::testing::demo
