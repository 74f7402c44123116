/*
 * Carries IPv4 packets between a kernel tun device and a stream socket. A caller takes a
 * descriptor from OpenTun, gives the link its address and MTU with ConfigureLink, adds routes with
 * AddLinkRoute and then blocks in Pump, which moves packets both ways on the calling thread. Link
 * and route setup are ioctls on a short-lived datagram socket, so the functions share nothing but
 * the link's name. A setup step that fails comes back as an Error carrying the errno text.
 */
#include "testing/engines/tun_carrier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::testing::tun {
namespace {

// The largest length that two bytes can frame, so a packet read from the tun always fits its
// prefix.
constexpr size_t kMaxPacket = 65535;

// Reads errno, so it has to run before any call that may change it; the callers build the error
// first and close the descriptor afterwards.
Error Failed(std::string_view what) {
  return Error::WithText("tun_carrier", std::string(what) + ": " + std::strerror(errno));
}

// Strictly shorter than IFNAMSIZ, so that copying the name into a zeroed ifreq leaves its
// terminating zero in place.
bool NameFits(const std::string& name) { return !name.empty() && name.size() < IFNAMSIZ; }

// "10.0.0.0/24" as address and mask; false when malformed or not IPv4.
bool ParsePrefix(std::string_view text, in_addr* address, in_addr* mask) {
  Result<netaddr::Prefix> prefix = netaddr::Prefix::Parse(text, {.allow_host_bits = true});
  if (!prefix || !prefix->address().Is4()) return false;
  const std::array<uint8_t, 4> bytes = prefix->address().As4();
  std::memcpy(&address->s_addr, bytes.data(), bytes.size());
  const int length = prefix->bits();
  // For /24 the shift is by 8 and gives 0xffffff00, that is 255.255.255.0. Length 0 is handled
  // apart because shifting a 32-bit value by 32 is undefined.
  mask->s_addr = length == 0 ? 0 : htonl(~uint32_t{0} << (32 - length));
  return true;
}

sockaddr IPv4(in_addr address) {
  sockaddr out{};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = address;
  std::memcpy(&out, &in, sizeof(in));
  return out;
}

// Loops because send may take only a part of the data. MSG_NOSIGNAL makes a closed peer a plain
// failure instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

Result<int> OpenTun(const std::string& name) {
  if (!NameFits(name)) return Error::WithText("tun_carrier", "link name " + name);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Failed("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    Error error = Failed("TUNSETIFF " + name);
    ::close(fd);
    return error;
  }
  return fd;
}

Status ConfigureLink(const std::string& name, std::string_view address_prefix, int mtu,
                     const std::function<void()>& before_up) {
  in_addr address{};
  in_addr mask{};
  if (!NameFits(name) || !ParsePrefix(address_prefix, &address, &mask)) {
    return Error::WithText("tun_carrier", "link " + name + " " + std::string(address_prefix));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  Status result = OkStatus();
  // Address, netmask, MTU and flags share one union inside ifreq, so each value is filled in right
  // before its own ioctl. Once a step fails, `result` keeps that error and the later ioctls are
  // skipped.
  request.ifr_addr = IPv4(address);
  if (::ioctl(fd, SIOCSIFADDR, &request) != 0) result = Failed("SIOCSIFADDR " + name);
  request.ifr_netmask = IPv4(mask);
  if (result && ::ioctl(fd, SIOCSIFNETMASK, &request) != 0) {
    result = Failed("SIOCSIFNETMASK " + name);
  }
  request.ifr_mtu = mtu;
  if (result && ::ioctl(fd, SIOCSIFMTU, &request) != 0) result = Failed("SIOCSIFMTU " + name);
  if (result && before_up) before_up();
  // The current flags are read first so that setting the link up keeps the others.
  if (result && ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) result = Failed("SIOCGIFFLAGS " + name);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (result && ::ioctl(fd, SIOCSIFFLAGS, &request) != 0) result = Failed("SIOCSIFFLAGS " + name);
  ::close(fd);
  return result;
}

Status AddLinkRoute(std::string_view prefix, const std::string& link) {
  in_addr address{};
  in_addr mask{};
  if (!NameFits(link) || !ParsePrefix(prefix, &address, &mask)) {
    return Error::WithText("tun_carrier", "route " + std::string(prefix) + " dev " + link);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  rtentry route{};
  route.rt_dst = IPv4(address);
  route.rt_genmask = IPv4(mask);
  route.rt_flags = RTF_UP;
  std::string device = link;
  route.rt_dev = device.data();
  // errno is looked at only when the ioctl has failed.
  const bool added = ::ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
  Status result = added ? OkStatus() : Status(Failed("SIOCADDRT " + std::string(prefix)));
  ::close(fd);
  return result;
}

std::string DefaultRouteLink() {
  // Read per thread: the namespace is the calling thread's.
  std::ifstream routes("/proc/thread-self/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string link, destination, gateway, flags, refs, use, metric, mask;
    fields >> link >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
    if (destination == "00000000" && mask == "00000000") return link;
  }
  return "";
}

std::string SourceOf(std::string_view packet) {
  if (packet.size() < 20 || (static_cast<uint8_t>(packet[0]) >> 4) != 4) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, packet.data() + 12, text, sizeof(text));
  return text;
}

void Pump(int tun_fd, int stream_fd, int stop_fd, const PumpHooks& hooks) {
  std::string stream_bytes;
  // Two spare bytes ahead of the packet let the length and the packet go out as one buffer without
  // a copy.
  std::string buffer(kMaxPacket + 2, '\0');
  pollfd fds[3] = {{tun_fd, POLLIN, 0}, {stream_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      const ssize_t got = ::read(tun_fd, buffer.data() + 2, kMaxPacket);
      if (got > 0) {
        const std::string_view packet(buffer.data() + 2, static_cast<size_t>(got));
        if (hooks.from_tun) hooks.from_tun(packet);
        // A packet of 1500 bytes (0x05dc) is framed as 0x05, 0xdc.
        buffer[0] = static_cast<char>(got >> 8);
        buffer[1] = static_cast<char>(got & 0xff);
        if (!SendAll(stream_fd, buffer.data(), static_cast<size_t>(got) + 2)) return;
      }
    }
    // Any event counts, a hang-up too, so that recv gets to report the end of the stream.
    if (fds[1].revents != 0) {
      char chunk[16384];
      const ssize_t got = ::recv(stream_fd, chunk, sizeof(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      stream_bytes.append(chunk, static_cast<size_t>(got));
      // One read may hold several packets or a part of one. With the prefix 0x00 0x54 (84) a
      // packet is taken once 86 bytes are there; until then the bytes wait for the next read.
      for (;;) {
        if (stream_bytes.size() < 2) break;
        const size_t size =
            (static_cast<uint8_t>(stream_bytes[0]) << 8) | static_cast<uint8_t>(stream_bytes[1]);
        if (stream_bytes.size() < size + 2) break;
        const std::string_view packet(stream_bytes.data() + 2, size);
        if (hooks.from_stream) hooks.from_stream(packet);
        // A packet the kernel refuses is lost, as on any link.
        (void)!::write(tun_fd, packet.data(), packet.size());
        // Erased last, because `packet` is a view into these bytes.
        stream_bytes.erase(0, size + 2);
      }
    }
  }
}

}  // namespace vantora::testing::tun
