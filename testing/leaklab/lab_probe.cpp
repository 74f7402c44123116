// The lab's probe: one connection attempt from inside the "machine" namespace, told apart by exit
// code — reached (0), refused by this host's filter (3: a send that failed with EPERM, which is
// what a packet dropped on the way out gives, or a connect refused as administratively
// prohibited, which the lab's mirror answers a blocked TCP connect with), or no answer (4).
//   tcp <address> <port>   connects (a TCP handshake with the host)
//   udp <address> <port> [<wait ms>]   sends one datagram and waits for its echo (20 s unless
//                          given: a short wait where no answer is the expected outcome)
//   dhcp                   sends one broadcast from port 68 to 255.255.255.255:67
//   udp-stream <address> <port>   sends a datagram every 5 ms until it is killed, whatever the
//                          sends say; prints "sending" once the first send was tried
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kReached = 0;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kFailed = 4;
constexpr int kAnswerWaitMs = 20'000;

int Outcome(const char* what, int error) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(error));
  return error == EPERM || error == EACCES || error == EHOSTUNREACH ? kRefused : kFailed;
}

bool Address(const char* host, const char* port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  return ::inet_pton(AF_INET, host, &out->sin_addr) == 1;
}

int Tcp(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return Outcome("socket", EBADF);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
      errno != EINPROGRESS) {
    return Outcome("connect", errno);
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, kAnswerWaitMs) != 1) return Outcome("connect", ETIMEDOUT);
  int error = 0;
  socklen_t len = sizeof(error);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) return Outcome("connect", error);
  std::puts("tcp reached");
  return kReached;
}

int Udp(const sockaddr_in& to, int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Outcome("socket", EBADF);
  const char ping[] = "lab ping";
  if (::sendto(fd, ping, sizeof(ping), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    return Outcome("sendto", errno);
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return Outcome("echo", ETIMEDOUT);
  char back[64];
  if (::recv(fd, back, sizeof(back), 0) != static_cast<ssize_t>(sizeof(ping))) {
    return Outcome("echo", EPROTO);
  }
  std::puts("udp reached");
  return kReached;
}

int Dhcp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(68);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
    std::perror("dhcp socket");
    return kFailed;  // nothing was sent, so no filter had a say
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(67);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const char discover[] = "lab discover";
  if (::sendto(fd, discover, sizeof(discover), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to)) < 0) {
    return Outcome("sendto", errno);
  }
  std::puts("dhcp sent");
  return kReached;
}

[[noreturn]] void UdpStream(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const char ping[] = "lab stream";
  for (bool first = true;; first = false) {
    // Refusals are the point: the stream goes on through every change of the filters.
    (void)::sendto(fd, ping, sizeof(ping), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (first) {
      std::puts("sending");
      std::fflush(stdout);
    }
    ::usleep(5000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "dhcp" && argc == 2) return Dhcp();
  sockaddr_in to;
  if (verb == "udp-stream" && argc == 4 && Address(argv[2], argv[3], &to)) UdpStream(to);
  const bool udp_wait = verb == "udp" && argc == 5;
  if ((verb != "tcp" && verb != "udp") || (argc != 4 && !udp_wait) ||
      !Address(argv[2], argv[3], &to)) {
    std::fprintf(stderr,
                 "usage: %s tcp|udp <address> <port> | udp <address> <port> <wait ms> | dhcp\n",
                 argv[0]);
    return kUsage;
  }
  if (verb == "tcp") return Tcp(to);
  return Udp(to, udp_wait ? std::atoi(argv[4]) : kAnswerWaitMs);
}
