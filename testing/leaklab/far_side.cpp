/*
 * Plays the remote end of the lab's tunnel, inside the "internet" namespace. Packets from an
 * accepted tunnel stream are pumped to a tun link, from where the kernel delivers them to a UDP
 * echo, a TCP port that counts connections, a DNS answerer and HTTPS probe servers, the last two
 * reached through nat rules. One thread accepts streams, one thread per stream carries it, and one
 * serves the echo, TCP and DNS sockets. A stop pipe ends them, and mu_ guards the current stream
 * and the set of routed sources.
 */
#include "testing/leaklab/far_side.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "testing/engines/tun_carrier.h"
#include "testing/engines/tun_responder.h"
#include "testing/leaklab/lab.h"

namespace vantora::testing::leaklab {
namespace {

using platform::net_test::Shell;

// The far tun's own address: any address that is none of the lab's others.
constexpr char kFarTunAddress[] = "100.64.77.1/32";

// Port 0 lets the kernel choose, and PortOf then tells which port it was. Throws rather than
// returning a bad descriptor, and closes the socket first.
int Bound(int type, const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("far side: cannot bind ") + address + ":" +
                             std::to_string(port));
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

LabFarSide::LabFarSide(LeakLab& lab, const TestCa& probe_ca, FarSideOptions options)
    : lab_(lab) {
  // What a failed start made so far is ended and closed as the destructor would.
  try {
    Start(probe_ca, options);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the threads and descriptors must be
    // dealt with here.
    Shutdown();
    throw;
  }
}

LabFarSide::~LabFarSide() { Shutdown(); }

void LabFarSide::Start(const TestCa& probe_ca, const FarSideOptions& options) {
  Shell("ip -n " + lab_.internet() + " addr add " + kFarAddress + "/32 dev lo");
  // Bound can only bind an address that is local to the namespace, so a different tunnel address
  // is added first.
  if (options.tunnel_address != kInternetAddress) {
    Shell("ip -n " + lab_.internet() + " addr add " + options.tunnel_address + "/32 dev lo");
  }
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("far side: pipe");
  std::vector<std::pair<std::string, std::string>> probe_hosts = {
      {std::string(vuru::kVuruPrimaryProbeHost), kPrimaryProbeTestAddress},
      {std::string(vuru::kVuruSecondaryProbeHost), kSecondaryProbeTestAddress}};
  probe_hosts.insert(probe_hosts.end(), options.https_hosts.begin(), options.https_hosts.end());
  std::string nat =
      "table ip vantora_lab_far {\n  chain pre {\n"
      "    type nat hook prerouting priority dstnat; policy accept;\n";
  // A socket stays in the namespace it was created in, whichever thread uses it later. That is why
  // these are all opened here.
  RunInNamespace(lab_.internet(), [&] {
    Result<int> tun = tun::OpenTun(kFarTunLink);
    if (!tun) throw std::runtime_error(tun.error().Text());
    tun_ = *tun;
    if (Status s = tun::ConfigureLink(kFarTunLink, kFarTunAddress, 1500); !s) {
      throw std::runtime_error(s.error().Text());
    }
    tunnel_listener_ =
        Bound(SOCK_STREAM, options.tunnel_address.c_str(), options.tunnel_port);
    far_udp_ = Bound(SOCK_DGRAM, kFarAddress, kEchoPort);
    far_tcp_ = Bound(SOCK_STREAM, kFarAddress, kHttpsPort);
    dns_ = Bound(SOCK_DGRAM, "127.0.0.1", 0);
    nat += "    iifname \"" + std::string(kFarTunLink) +
           "\" udp dport 53 dnat to 127.0.0.1:" + std::to_string(PortOf(dns_)) + "\n";
    // Each host gets its own server and certificate, and its address's port 443 is mapped to that
    // server's port. Requests for /generate_204 all add to the one counter.
    for (const auto& [host, address] : probe_hosts) {
      Result<ServerIdentity> identity = probe_ca.Issue({host}, {});
      if (!identity) throw std::runtime_error(identity.error().Text());
      Result<std::unique_ptr<HttpServer>> server = HttpServer::Start({.tls = *identity});
      if (!server) throw std::runtime_error(server.error().Text());
      (*server)->Handle("GET", "/generate_204", [this](const RecordedRequest&) {
        ++probe_requests_;
        Reply reply;
        reply.status = 204;
        return reply;
      });
      nat += "    iifname \"" + std::string(kFarTunLink) + "\" ip daddr " + address +
             " tcp dport 443 dnat to 127.0.0.1:" + std::to_string((*server)->port()) + "\n";
      probe_servers_.push_back(std::move(*server));
    }
  });
  nat += "  }\n}\n";
  const std::string file = (lab_.folder() / "far.nft").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script is applied.
  std::ofstream(file) << nat;
  ApplyNftScript(lab_.internet(), nat, file);

  // Threads start last because they read the descriptors set above without a lock.
  acceptor_ = std::thread([this] {
    EnterNetworkNamespace(lab_.internet());
    AcceptTunnels();
  });
  // Needs no namespace change: it only uses sockets that already belong to "internet".
  far_host_ = std::thread([this] { ServeFarHost(); });
}

void LabFarSide::Shutdown() {
  const char stop = 's';
  // Neither polling loop reads this byte, so it stays in the pipe and one write wakes both. If the
  // pipe was never made, no thread was started either.
  if (stop_[1] >= 0 && ::write(stop_[1], &stop, 1) != 1) std::abort();  // threads would hang
  // The acceptor is joined before carriers_ is walked, since it is the one that appends to it.
  // Descriptors are closed only after the joins, so no thread is left using a number that could be
  // reused.
  for (std::thread* t : {&acceptor_, &far_host_}) {
    if (t->joinable()) t->join();
  }
  // No carrier starts any more.
  for (std::thread& t : carriers_) t.join();
  for (const auto& server : probe_servers_) server->Stop();
  for (int fd : {tun_, tunnel_listener_, far_udp_, far_tcp_, dns_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void LabFarSide::AcceptTunnels() {
  pollfd fds[2] = {{tunnel_listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int stream = ::accept4(tunnel_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stream < 0) continue;
    ++tunnel_streams_;
    {
      // The engine's new stream replaces one its killed predecessor left open.
      std::lock_guard lock(mu_);
      // Shut down but not closed: the carrier may still be using the descriptor and closes it
      // itself in Carry.
      if (current_stream_ >= 0) ::shutdown(current_stream_, SHUT_RDWR);
      current_stream_ = stream;
      // Runs in "internet" too (threads inherit the namespace), where its routes belong.
      carriers_.emplace_back([this, stream] { Carry(stream); });
    }
  }
}

void LabFarSide::Carry(int stream) {
  tun::PumpHooks hooks;
  hooks.from_stream = [this](std::string_view packet) {
    ++tunnel_packets_;
    const std::string source = tun::SourceOf(packet);
    std::lock_guard lock(mu_);
    if (source.empty() || routed_.contains(source)) return;
    if (tun::AddLinkRoute(source + "/32", kFarTunLink)) routed_.insert(source);
  };
  tun::Pump(tun_, stream, stop_[0], hooks);
  std::lock_guard lock(mu_);
  // A stream that has been replaced must not clear its successor's entry. Closing under the same
  // lock keeps AcceptTunnels from shutting down a number that has already been closed and reused.
  if (current_stream_ == stream) current_stream_ = -1;
  ::close(stream);
}

void LabFarSide::ServeFarHost() {
  pollfd fds[4] = {
      {far_udp_, POLLIN, 0}, {far_tcp_, POLLIN, 0}, {dns_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  const std::string primary(vuru::kVuruPrimaryProbeHost);
  const std::string secondary(vuru::kVuruSecondaryProbeHost);
  auto lookup = [&](const std::string& name) -> std::optional<std::vector<std::string>> {
    if (name == primary) return std::vector<std::string>{kPrimaryProbeTestAddress};
    if (name == secondary) return std::vector<std::string>{kSecondaryProbeTestAddress};
    return std::nullopt;
  };
  while (::poll(fds, 4, -1) >= 0 && fds[3].revents == 0) {
    char buffer[2048];
    // The two datagram sockets, echo and DNS, share the receive and reply steps. Echoed bytes go
    // back unchanged; a query for which AnswerDnsQuery gives nothing is dropped without a reply.
    for (int k : {0, 2}) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t got = ::recvfrom(fds[k].fd, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) continue;
      std::string answer(buffer, static_cast<size_t>(got));
      if (k == 0) {
        ++far_echoed_;
      } else {
        std::optional<std::string> dns = AnswerDnsQuery(answer, lookup);
        if (!dns) continue;
        answer = std::move(*dns);
      }
      ::sendto(fds[k].fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               from_len);
    }
    if (fds[1].revents & POLLIN) {
      // Being accepted is all that is counted here; the connection is closed without reading or
      // sending anything.
      const int conn = ::accept4(far_tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ++far_accepted_;
        ::close(conn);
      }
    }
  }
}

}  // namespace vantora::testing::leaklab
