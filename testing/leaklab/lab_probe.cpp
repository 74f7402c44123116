// The lab's probe: one connection attempt from inside the "machine" namespace, told apart by exit
// code — reached (0), refused by this host's filter (3: a send that failed with EPERM, which is
// what a packet dropped on the way out gives, or a connect refused as administratively
// prohibited, which the lab's mirror answers a blocked TCP connect with), or no answer (4).
// Addresses are IPv4 or IPv6.
//   tcp <address> <port> [<wait ms>]   connects (a TCP handshake with the host)
//   udp <address> <port> [<wait ms>]   sends one datagram and waits for its echo (20 s unless
//                          given: a short wait where no answer is the expected outcome)
//   dhcp                   sends one broadcast from port 68 to 255.255.255.255:67
//   listen <port> <address>...   listens on TCP at each address, says "listening" once all
//                          are, and takes connections until killed
//   udp-stream <address> <port>   sends a datagram every 5 ms until it is killed, whatever the
//                          sends say; prints "sending" once the first send was tried
//   serve                  reads "tcp|udp <address> <port> [<wait ms>]" lines from standard input
//                          and makes each attempt as the verbs above do, with a socket of its
//                          own, then prints "result <exit code>"; ends with its input
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family() const { return address.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

bool Address(const char* host, const char* port, Endpoint* out) {
  *out = {};
  const auto number = static_cast<uint16_t>(std::atoi(port));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->address);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(number);
    out->length = sizeof(sockaddr_in);
    return true;
  }
  *out = {};
  if (::inet_pton(AF_INET6, host, &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(number);
  out->length = sizeof(sockaddr_in6);
  return true;
}

// The error an ICMP message about the connection reported on the socket's error queue; 0 if none.
int QueuedError(int fd) {
  char control[512];
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  if (::recvmsg(fd, &message, MSG_ERRQUEUE) < 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      sock_extended_err error;
      std::memcpy(&error, CMSG_DATA(c), sizeof(error));
      return static_cast<int>(error.ee_errno);
    }
  }
  return 0;
}

// A socket closed on every way out of an attempt, so a serving probe keeps none.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  operator int() const { return fd_; }  // NOLINT(google-explicit-constructor)

 private:
  int fd_;
};

int Tcp(const Endpoint& to, int wait_ms) {
  const Socket fd(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK, 0));
  if (fd < 0) return Outcome("socket", EBADF);
  // An ICMP error that arrives while connect() still holds the socket is only a soft error to
  // TCP, which then waits for its SYN's retransmission; with the error queue on, it shows at once.
  const int on = 1;
  if (to.family() == AF_INET6 ? ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof(on))
                              : ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on))) {
    return Outcome("setsockopt", errno);
  }
  if (::connect(fd, to.get(), to.length) != 0 && errno != EINPROGRESS) {
    return Outcome("connect", errno);
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) != 1) return Outcome("connect", ETIMEDOUT);
  int error = 0;
  socklen_t len = sizeof(error);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error == 0 && (p.revents & POLLERR) != 0) error = QueuedError(fd);
  if (error != 0) return Outcome("connect", error);
  std::puts("tcp reached");
  return kReached;
}

int Udp(const Endpoint& to, int wait_ms) {
  const Socket fd(::socket(to.family(), SOCK_DGRAM, 0));
  if (fd < 0) return Outcome("socket", EBADF);
  const char ping[] = "lab ping";
  if (::sendto(fd, ping, sizeof(ping), 0, to.get(), to.length) < 0) {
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

// Accepts and closes connections until killed; a connection is complete (the handshake done)
// before it is accepted, so taking it changes nothing for the peer.
int Listen(const char* port, char** hosts, int count) {
  std::vector<pollfd> listeners;
  for (int i = 0; i < count; ++i) {
    Endpoint at;
    const int on = 1;
    if (!Address(hosts[i], port, &at)) return kUsage;
    const int fd = ::socket(at.family(), SOCK_STREAM, 0);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, at.get(), at.length) != 0 || ::listen(fd, 64) != 0) {
      std::perror("listen");
      return kFailed;
    }
    listeners.push_back({fd, POLLIN, 0});
  }
  std::puts("listening");
  std::fflush(stdout);
  while (::poll(listeners.data(), listeners.size(), -1) > 0) {
    for (const pollfd& l : listeners) {
      if ((l.revents & POLLIN) == 0) continue;
      const int connection = ::accept(l.fd, nullptr, nullptr);
      if (connection >= 0) ::close(connection);
    }
  }
  std::perror("poll");
  return kFailed;
}

[[noreturn]] void UdpStream(const Endpoint& to) {
  const int fd = ::socket(to.family(), SOCK_DGRAM, 0);
  const char ping[] = "lab stream";
  for (bool first = true;; first = false) {
    // Refusals are the point: the stream goes on through every change of the filters.
    (void)::sendto(fd, ping, sizeof(ping), 0, to.get(), to.length);
    if (first) {
      std::puts("sending");
      std::fflush(stdout);
    }
    ::usleep(5000);
  }
}

// One attempt from its words ("tcp|udp <address> <port> [<wait ms>]"); kUsage when they are
// not one.
int Attempt(const std::vector<std::string>& words) {
  Endpoint to;
  if (words.size() < 3 || words.size() > 4 || (words[0] != "tcp" && words[0] != "udp") ||
      !Address(words[1].c_str(), words[2].c_str(), &to)) {
    return kUsage;
  }
  const int wait_ms = words.size() == 4 ? std::atoi(words[3].c_str()) : kAnswerWaitMs;
  return words[0] == "tcp" ? Tcp(to, wait_ms) : Udp(to, wait_ms);
}

int Serve() {
  char line[512];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::vector<std::string> words;
    for (char* word = std::strtok(line, " \n"); word != nullptr;
         word = std::strtok(nullptr, " \n")) {
      words.emplace_back(word);
    }
    const int code = Attempt(words);
    std::fflush(stderr);
    std::printf("result %d\n", code);
    std::fflush(stdout);
  }
  return kReached;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "dhcp" && argc == 2) return Dhcp();
  if (verb == "serve" && argc == 2) return Serve();
  if (verb == "listen" && argc >= 4) return Listen(argv[2], argv + 3, argc - 3);
  Endpoint to;
  if (verb == "udp-stream" && argc == 4 && Address(argv[2], argv[3], &to)) UdpStream(to);
  const int outcome = Attempt(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (outcome == kUsage) {
    std::fprintf(stderr,
                 "usage: %s tcp|udp <address> <port> [<wait ms>] | dhcp | "
                 "listen <port> <address>... | udp-stream <address> <port> | serve\n",
                 argv[0]);
  }
  return outcome;
}
