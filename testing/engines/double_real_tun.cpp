#include "testing/engines/double_real_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "testing/engines/tun_carrier.h"

namespace vantora::testing {
namespace {

namespace emulated = platform::net_emulated;

// How long one connect to the server may take, and the pause before the next try.
constexpr int kConnectWaitMs = 2000;
constexpr int kRetryMs = 20;

// "0.0.0.0/0" becomes the two halves, which win over the default route without replacing it.
std::vector<std::string> KernelRoutes(const std::vector<std::string>& routes) {
  std::vector<std::string> out;
  for (const std::string& r : routes) {
    if (r == "0.0.0.0/0") {
      out.push_back("0.0.0.0/1");
      out.push_back("128.0.0.0/1");
    } else if (r.find(':') == std::string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

Status Record(uint32_t index, const std::string& name, const std::string& description) {
  return emulated::UpdateNet(
      Context::Background(), [&](emulated::NetState& state, unsigned& changed) -> Status {
        std::erase_if(state.records,
                      [&](const platform::OverlayRow& r) { return r.index == index; });
        platform::OverlayRow row;
        row.index = index;
        row.link = name;
        row.guid = vuru::vuruAdapterGuid(name);
        row.alias = name;
        row.description = description;
        row.if_type = platform::kIfTypePropVirtual;
        state.records.push_back(row);
        changed |= emulated::kRecordsBit;
        return OkStatus();
      });
}

void Unrecord(uint32_t index) {
  IgnoreError(emulated::UpdateNet(
      Context::Background(), [&](emulated::NetState& state, unsigned& changed) -> Status {
        if (std::erase_if(state.records,
                          [&](const platform::OverlayRow& r) { return r.index == index; }) > 0) {
          changed |= emulated::kRecordsBit;
        }
        return OkStatus();
      }));
}

// True when `stop_fd` turned readable within `ms`.
bool Stopped(int stop_fd, int ms) {
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A TCP connection to the server through `uplink`; -1 when refused, unanswered or stopped.
int Connect(const std::string& address, uint16_t port, const std::string& uplink, int stop_fd) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!uplink.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, uplink.c_str(),
                                      static_cast<socklen_t>(uplink.size())) != 0) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
  int error = ETIMEDOUT;
  if (::poll(p, 2, kConnectWaitMs) > 0 && p[1].revents == 0) {
    socklen_t len = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  }
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A stream to the upstream's server through its SOCKS5 proxy on 127.0.0.1:`port`; -1 when the
// proxy refuses or does not answer.
int ConnectThroughSocks(uint16_t port, int stop_fd) {
  const int fd = Connect("127.0.0.1", port, "", stop_fd);
  if (fd < 0) return -1;
  const std::string host = kUpstreamServerTarget;
  std::string request("\x05\x01\x00", 3);
  request += std::string("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += std::string("\x00\x01", 2);
  char reply[12];
  timeval limit{.tv_sec = kConnectWaitMs / 1000, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size()) &&
                  ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 5 && reply[1] == 0 &&
                  ::recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  return fd;
}

}  // namespace

Result<std::unique_ptr<RealTun>> RealTun::Start(const RealTunSettings& settings) {
  std::unique_ptr<RealTun> t(new RealTun());
  t->settings_ = settings;
  if (settings.addresses.empty()) return Error::WithText("real_tun", "no IPv4 gateway");
  // Before the tunnel's routes take the default: the link the server stays reachable through.
  t->uplink_ = tun::DefaultRouteLink();
  if (::pipe2(t->stop_, O_CLOEXEC) != 0) return Error::WithText("real_tun", "pipe");
  Result<int> fd = tun::OpenTun(settings.name);
  if (!fd) return fd.error();
  t->tun_ = *fd;
  // The adapter's identity is recorded while the link is still down and has no address, as a
  // platform adapter has its GUID from its creation: whoever waits for the link to come up with
  // its address then reads the identity it keeps, never one derived before the record.
  t->index_ = ::if_nametoindex(settings.name.c_str());
  if (t->index_ == 0) return Error::WithText("real_tun", "no index for " + settings.name);
  if (Status s = Record(t->index_, settings.name, settings.description); !s) return s.error();
  // Its TCP/IP parameters for both stacks, as the platform's installation of an adapter leaves
  // them: the interface keys, with no DNS server of their own. A test that fails the write on
  // purpose meets the missing keys where it takes the adapter's DNS over.
  for (const uint32_t stack : {uint32_t{0}, platform::kDnsSettingIpv6}) {
    const platform::DnsInterfaceSettings none{.flags = stack | platform::kDnsSettingNameServer};
    IgnoreError(platform::SetInterfaceDnsSettings(
        Context::Background(), "{" + vuru::vuruAdapterGuid(settings.name) + "}", none));
  }
  if (settings.no_ipv6) {
    // Before the link comes up, so the kernel never gives it a link-local address.
    std::ofstream("/proc/sys/net/ipv6/conf/" + settings.name + "/disable_ipv6") << "1";
  }
  if (Status s = tun::ConfigureLink(settings.name, settings.addresses.front(), settings.mtu,
                                    settings.before_link_up);
      !s) {
    return s.error();
  }
  for (const std::string& route : KernelRoutes(settings.routes)) {
    if (Status s = tun::AddLinkRoute(route, settings.name); !s) return s.error();
  }
  RealTun* self = t.get();
  t->carrier_ = std::make_unique<std::thread>([self] { self->Carry(); });
  return t;
}

void RealTun::Carry() {
  if (settings_.local_stack) {
    settings_.local_stack(tun_, stop_[0]);
    return;
  }
  while (!Stopped(stop_[0], 0)) {
    const int stream =
        settings_.socks_port != 0
            ? ConnectThroughSocks(settings_.socks_port, stop_[0])
            : Connect(settings_.server_address, settings_.server_port, uplink_, stop_[0]);
    if (stream >= 0) {
      tun::Pump(tun_, stream, stop_[0]);
      ::close(stream);
    }
    if (Stopped(stop_[0], kRetryMs)) return;
  }
}

RealTun::~RealTun() { Stop(); }

void RealTun::Stop() {
  if (carrier_) {
    const char stop = 's';
    if (::write(stop_[1], &stop, 1) == 1) {
      carrier_->join();
    } else {
      carrier_->detach();  // cannot be told to end; the process ends it
    }
    carrier_.reset();
  }
  if (index_ != 0) Unrecord(index_);
  index_ = 0;
  for (int* fd : {&tun_, &stop_[0], &stop_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace vantora::testing
